// The rest of each small file once the extractor has created it: its bytes,
// its size, owners and times, its stat and its close, on threads of their
// own while the extractor reads and creates the next entries, so that a
// folder of many small files is not written one system call after another.
//
// The files go in batches of up to batchFiles files or batchBytes bytes,
// each written whole by one thread, so that waking a thread is paid once a
// batch; at most maxBatches batches wait, and add() waits for room beyond
// that. A file that fails fails the rest: what waits is closed unwritten,
// and add() and settle() return false from then on, failure() saying which
// file and why. With no threads, add() writes each file at once.
#pragma once

#include "archive/staged_file.hpp"

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plix::client {

class fileWriters {
public:
    static constexpr std::size_t batchFiles = 64;
    static constexpr std::size_t batchBytes = 1 << 20;
    static constexpr std::size_t maxBatches = 2;
    // The largest file handed over: a larger one is written as it comes.
    static constexpr std::size_t maxFileBytes = 256 << 10;

    struct file {
        stagedFile staged;  // created, nothing written
        std::string name;  // for messages
        std::string bytes;  // all it holds, from its first byte
        std::uint64_t size = 0;  // as its entry gives it
        timespec times[2];
        bool withOwners = false;
        uid_t uid = 0;
        gid_t gid = 0;
        std::size_t tag = 0;  // the caller's, given back with its id
    };
    struct written {
        std::size_t tag;
        fileId id;
    };
    struct fault {
        std::string name;
        int err = 0;
    };

    // threads: how many write; 0 for none.
    explicit fileWriters(unsigned threads);
    fileWriters(const fileWriters&) = delete;
    fileWriters& operator=(const fileWriters&) = delete;
    // Waits for the files being written; closes those waiting unwritten.
    ~fileWriters();

    // Hands f over to be written.
    bool add(file f);
    // Waits until every file handed over is written or has failed, and
    // gives those written since the last call.
    bool settle(std::vector<written>& done);
    const fault& failure() const { return failure_; }  // once add() or settle() failed
    bool threaded() const { return !threads_.empty(); }

    // How many threads pay off here: two, none on a single core.
    static unsigned threadsHere();

private:
    using batch = std::vector<file>;

    static bool write(file& f, fileId& id);
    // Writes the files of b, up to the first that fails: false then, with f that one.
    bool writeAll(batch& b, std::vector<written>& done, fault& f);
    bool handOverBatch();
    void work();

    batch filling_;  // the caller's alone
    std::size_t fillingBytes_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<batch> waiting_;
    std::size_t busy_ = 0;  // batches being written
    std::vector<written> done_;
    fault failure_;
    bool failed_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace plix::client
