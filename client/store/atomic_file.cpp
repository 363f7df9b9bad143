/*
 * Both overloads end in the one that takes pieces, which writes them in order and stops at the
 * first failure. The sync comes before the rename because a name moved first could, after a crash,
 * stand on text that never reached the disk.
 */
#include "store/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace plix::client {
namespace {

bool writeWhole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        // write() may take only a part: of 10 bytes with 4 taken, the next round offers the last
        // 6.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool writeAtomically(const std::string& path, std::string_view text) {
    return writeAtomically(path, std::span(&text, 1));
}

bool writeAtomically(const std::string& path, std::span<const std::string_view> pieces) {
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    bool written = ::fchmod(fd, 0600) == 0;
    for (std::string_view piece : pieces) written = written && writeWhole(fd, piece);
    written = written && ::fsync(fd) == 0;
    // Kept because close() and unlink() may change errno before the caller reads it.
    int err = errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        if (written) err = errno;
        ::unlink(temp.c_str());
        errno = err;
        return false;
    }
    const std::size_t slash = path.rfind('/');
    // "a/b" gives "a", "b" gives "." and "/b" gives "/".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && ::fsync(dir) == 0;
    err = errno;
    if (dir >= 0) ::close(dir);
    errno = err;
    return synced;
}

}  // namespace plix::client
