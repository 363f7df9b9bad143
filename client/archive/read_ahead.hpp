// The files of a plan opened a few entries ahead of the one the archive
// writer is at, and each asked of the disk as it opens: the reads of a folder
// of many small files are in flight together, not one after the other, and
// no file is opened more than once.
#pragma once

#include "archive/archive_plan.hpp"

#include <sys/stat.h>

#include <cstddef>
#include <deque>

namespace plix::client {

// A planned file, open for reading, and what fstat said of it; or the errno
// of the open or the fstat that failed.
class openedFile {
public:
    openedFile() = default;
    explicit openedFile(const planEntry& entry);
    openedFile(openedFile&& other) noexcept;
    openedFile& operator=(openedFile&& other) noexcept;
    ~openedFile();

    int fd() const { return fd_; }
    const struct stat& stat() const { return st_; }
    int error() const { return err_; }
    // Asks the disk for all of it, without waiting.
    void fetch() const;

private:
    int fd_ = -1;
    struct stat st_ {};
    int err_ = 0;
};

class readAhead {
public:
    // At most this many files open at once.
    static constexpr std::size_t depth = 8;

    explicit readAhead(const archivePlan& plan) : plan_(plan) {}

    // The file of plan.entries[index], a file, and those after it opened up
    // to depth, and with fetching asked of the disk (not while the writer
    // skips what a stream that goes on leaves out). Indexes come in order;
    // the files ahead not taken are closed with this.
    openedFile take(std::size_t index, bool fetching);

private:
    struct ahead {
        std::size_t index;
        openedFile file;
    };

    const archivePlan& plan_;
    std::deque<ahead> open_;
    std::size_t next_ = 0;  // the next entry to look at
};

}  // namespace plix::client
