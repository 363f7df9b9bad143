/*
 * Writes files already created, at once without threads, otherwise in batches on worker threads.
 * add() fills a batch that only the caller touches, handOverBatch() queues it under mutex_, and
 * work() writes it unlocked, then reports under the lock. Call settle() before destruction, or
 * files in the unfinished batch are closed unwritten.
 */
#include "archive/file_writers.hpp"

#include "report/interruption.hpp"
#include "store/write_behind.hpp"

#include <cerrno>
#include <utility>

namespace plix::client {

unsigned fileWriters::threadsHere() { return writeBehind::severalCores() ? 2 : 0; }

fileWriters::fileWriters(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.push_back(signalFreeThread([this] { work(); }));
}

fileWriters::~fileWriters() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : threads_) t.join();
}

bool fileWriters::write(file& f, fileId& id) {
    if (!f.staged.write(f.bytes.data(), f.bytes.size(), 0) ||
        !f.staged.finish(f.size, f.times, f.withOwners, f.uid, f.gid))
        return false;
    id = f.staged.id();
    return true;
}

bool fileWriters::writeAll(batch& b, std::vector<written>& done, fault& failed) {
    for (file& f : b) {
        fileId id{};
        if (!write(f, id)) {
            failed = {f.name, errno};
            return false;
        }
        done.push_back({f.tag, id});
    }
    return true;
}

bool fileWriters::add(file f) {
    if (threads_.empty()) {
        batch one;
        one.push_back(std::move(f));
        if (!failed_) failed_ = !writeAll(one, done_, failure_);
        return !failed_;
    }
    fillingBytes_ += f.bytes.size();
    filling_.push_back(std::move(f));
    if (filling_.size() < batchFiles && fillingBytes_ < batchBytes) return true;
    return handOverBatch();
}

bool fileWriters::handOverBatch() {
    std::unique_lock lock(mutex_);
    if (!filling_.empty()) {
        // A failure also ends the wait for room; the batch is queued even then, for a worker to
        // drop.
        changed_.wait(lock, [this] { return failed_ || waiting_.size() < maxBatches; });
        waiting_.push_back(std::move(filling_));
        filling_.clear();
        fillingBytes_ = 0;
        changed_.notify_all();
    }
    return !failed_;
}

bool fileWriters::settle(std::vector<written>& done) {
    if (!threads_.empty()) handOverBatch();
    std::unique_lock lock(mutex_);
    // A worker takes a batch and raises busy_ under one lock, so no batch goes unseen between the
    // two conditions.
    changed_.wait(lock, [this] { return waiting_.empty() && busy_ == 0; });
    done.insert(done.end(), done_.begin(), done_.end());
    done_.clear();
    return !failed_;
}

void fileWriters::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return !waiting_.empty() || stopping_; });
        if (waiting_.empty()) return;  // stopping, with nothing left
        batch b = std::move(waiting_.front());
        waiting_.pop_front();
        // Batches are still taken after a failure, since settle() waits for an empty queue.
        if (stopping_ || failed_) {
            changed_.notify_all();
            continue;  // closed unwritten as b goes
        }
        ++busy_;
        lock.unlock();
        std::vector<written> done;
        fault failed;
        const bool ok = writeAll(b, done, failed);
        lock.lock();
        --busy_;
        // Batches may finish out of order, so results are matched by tag; files written before a
        // failure in their batch count too.
        done_.insert(done_.end(), done.begin(), done.end());
        // Only the first failure is kept: failure_ no longer changes once a caller was told false
        // and reads it without the lock.
        if (!ok && !failed_) {
            failure_ = failed;
            failed_ = true;
        }
        changed_.notify_all();
    }
}

}  // namespace plix::client
