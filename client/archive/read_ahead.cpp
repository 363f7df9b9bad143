/*
 * Opens planned files ahead of their use and hands them out in plan order. take() drops files
 * passed over, refills the queue, then moves the front one out, and its descriptor closes with the
 * openedFile that holds it.
 */
#include "archive/read_ahead.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace plix::client {

openedFile::openedFile(const planEntry& entry)
    : fd_(::open(entry.source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)) {
    // When fstat fails the descriptor stays open, so error() tells of failure, not fd() alone.
    if (fd_ < 0 || ::fstat(fd_, &st_) != 0) {
        err_ = errno;
    }
}

// Its reads start now, while the files before it are written.
void openedFile::fetch() const {
    // A length of 0 means up to the end of the file.
    if (fd_ >= 0 && S_ISREG(st_.st_mode) && st_.st_size > 0) ::posix_fadvise(fd_, 0, 0, POSIX_FADV_WILLNEED);
}

openedFile::openedFile(openedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), st_(other.st_), err_(other.err_) {}

openedFile& openedFile::operator=(openedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        st_ = other.st_;
        err_ = other.err_;
    }
    return *this;
}

openedFile::~openedFile() {
    if (fd_ >= 0) ::close(fd_);
}

openedFile readAhead::take(std::size_t index, bool fetching) {
    while (!open_.empty() && open_.front().index < index) open_.pop_front();
    // Entries passed over are not opened; next_ never moves back.
    if (next_ <= index) next_ = index;
    for (; next_ < plan_.entries.size() && open_.size() < depth; ++next_)
        if (plan_.entries[next_].kind == entryKind::file) {
            open_.push_back({next_, openedFile(plan_.entries[next_])});
            if (fetching) open_.back().file.fetch();
        }
    // An index not at the front, such as one taken before, is opened on its own.
    if (open_.empty() || open_.front().index != index) return openedFile(plan_.entries[index]);
    openedFile file = std::move(open_.front().file);
    open_.pop_front();
    return file;
}

}  // namespace plix::client
