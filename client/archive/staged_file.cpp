#include "archive/staged_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace plix::client {
namespace {

// openat2(2), which glibc does not wrap: a name that leaves the folder, or a
// symbolic link anywhere on its way, fails instead of being followed.
int createBeneath(const std::string& name, mode_t mode) {
    open_how how{};
    how.flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, name.c_str(), &how, sizeof how));
}

}  // namespace

stagedFile::~stagedFile() {
    if (fd_ >= 0) ::close(fd_);
}

bool stagedFile::create(const std::string& name, mode_t perm, mode_t umask) {
    fd_ = createBeneath(name, perm);
    // The umask takes its bits from what open(2) is given: only bits the
    // sender wants kept despite it need a chmod.
    if (fd_ < 0) return false;
    return (perm & umask) == 0 || ::fchmod(fd_, perm) == 0;
}

bool stagedFile::write(const void* data, std::size_t length, std::int64_t offset) {
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::pwrite(fd_, at, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        at += n;
        length -= static_cast<std::size_t>(n);
        offset += n;
    }
    if (static_cast<std::uint64_t>(offset) > end_) end_ = static_cast<std::uint64_t>(offset);
    return true;
}

bool stagedFile::finish(std::uint64_t size, const timespec (&times)[2], bool withOwners, uid_t uid, gid_t gid) {
    struct stat st {};
    if ((end_ < size && ::ftruncate(fd_, static_cast<off_t>(size)) != 0) ||
        (withOwners && ::fchown(fd_, uid, gid) != 0 && errno != EPERM) || ::futimens(fd_, times) != 0 || ::fstat(fd_, &st) != 0)
        return false;
    id_ = idOf(st);
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
}

}  // namespace plix::client
