/*
 * Passes slots of bytes from a caller to a writer thread through a ring, or writes them directly
 * when there is no thread. put() and handOver() fill the slot at filling_ and push() counts it in
 * waiting_; writeSlots() takes slots from first_ and counts them off. The mutex covers the
 * counters and error_, while a slot's bytes are touched without it, by whichever side holds the
 * slot.
 */
#include "store/write_behind.hpp"

#include "report/interruption.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace plix::client {
bool writeBehind::severalCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    // If the affinity cannot be read, several cores are assumed.
    return ::sched_getaffinity(0, sizeof cores, &cores) != 0 || CPU_COUNT(&cores) > 1;
}

writeBehind::writeBehind(sink write, std::size_t slotSize, bool threaded)
    : write_(std::move(write)), slotSize_(slotSize), slots_(threaded ? slotCount : 1) {
    for (slot& s : slots_) s.bytes = std::make_unique<char[]>(slotSize_);
    if (threaded) writer_ = signalFreeThread([this] { writeSlots(); });
}

writeBehind::~writeBehind() {
    if (!threaded()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    writer_.join();
}

bool writeBehind::failed() {
    if (error_ == 0) return false;
    errno = error_;
    return true;
}

bool writeBehind::put(std::string_view bytes, std::uint64_t end) {
    if (!threaded()) return push() && writeNow(std::span(const_cast<char*>(bytes.data()), bytes.size()), end);
    while (!bytes.empty()) {
        slot& s = slots_[filling_];
        const std::size_t take = std::min(bytes.size(), slotSize_ - s.size);
        std::memcpy(s.bytes.get() + s.size, bytes.data(), take);
        s.size += take;
        bytes.remove_prefix(take);
        // The offset after the bytes copied so far: with empty slots of 100, putting 250 bytes
        // with end 250 gives slots ending at 100, 200 and 250, the last one staying half full
        // until a push.
        s.end = end - bytes.size();
        if (s.size == slotSize_ && !push()) return false;
    }
    std::lock_guard lock(mutex_);
    return !failed();
}

bool writeBehind::handOver(std::size_t n, std::uint64_t end) {
    slots_[filling_].size = n;
    slots_[filling_].end = end;
    return push();
}

bool writeBehind::push() {
    slot& s = slots_[filling_];
    if (!threaded()) {
        // The size is zeroed before the write, so a failed slot is not written again by a later
        // push.
        const std::size_t n = std::exchange(s.size, 0);
        return n == 0 ? !failed() : writeNow(std::span(s.bytes.get(), n), s.end);
    }
    const bool gathered = s.size > 0;
    std::unique_lock lock(mutex_);
    if (gathered) {
        ++waiting_;
        // filling_ stays waiting_ slots ahead of first_: with first_ 2 and 3 waiting it is 1. With
        // 4 waiting both meet, hence the wait below.
        filling_ = (filling_ + 1) % slotCount;
        changed_.notify_all();
    }
    // The slot to fill next must be free (the writer drops what waits
    // behind a failed write at once).
    changed_.wait(lock, [this] { return waiting_ < slotCount; });
    return !failed();
}

bool writeBehind::writeNow(std::span<char> bytes, std::uint64_t end) {
    if (failed()) return false;
    if (write_(bytes, end)) return true;
    // error_ 0 stands for no failure, so a sink that fails without setting errno is recorded as
    // EIO.
    error_ = errno != 0 ? errno : EIO;
    return false;
}

bool writeBehind::drain() {
    push();
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_ == 0; });
    return !failed();
}

void writeBehind::reset() {
    // The writer must be idle before its error is cleared, or slots queued behind the failed write
    // would be written after all.
    drain();
    std::lock_guard lock(mutex_);
    slots_[filling_].size = 0;
    error_ = 0;
}

void writeBehind::writeSlots() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return waiting_ > 0 || stopping_; });
        if (stopping_) return;
        slot& s = slots_[first_];
        const bool writing = error_ == 0;
        // Unlocked so that the caller can fill other slots during the write; this one stays
        // counted in waiting_ until it is done, so it is not refilled.
        lock.unlock();
        const bool written = !writing || write_(std::span(s.bytes.get(), s.size), s.end);
        // Read before locking, which might change it.
        const int err = errno;
        lock.lock();
        if (!written) error_ = err != 0 ? err : EIO;
        s.size = 0;
        first_ = (first_ + 1) % slotCount;
        --waiting_;
        changed_.notify_all();
    }
}

}  // namespace plix::client
