// A regular file of the archive, written by the extractor itself rather than
// through libarchive's disk writer: fewer system calls a file, which is what
// a folder of many small files costs.
#pragma once

#include "store/staging_folder.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

namespace plix::client {

class stagedFile {
public:
    stagedFile() = default;
    stagedFile(const stagedFile&) = delete;
    stagedFile& operator=(const stagedFile&) = delete;
    stagedFile(stagedFile&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), end_(other.end_), id_(other.id_) {}
    ~stagedFile();

    // Creates name, relative to the working folder (the staging folder),
    // beneath it and through no symbolic link on the way, as a new file
    // (never an existing one, nor through a link in its place), with perm
    // as its bits once the umask, given, took its share. False, and errno
    // set, when it cannot: the disk writer then takes the entry as ever,
    // making its missing folders, refusing links on the way.
    bool create(const std::string& name, mode_t perm, mode_t umask);
    // Writes all of data at offset; false, and errno set, when it cannot.
    bool write(const void* data, std::size_t length, std::int64_t offset);
    // Gives the file size (a foreign archive's last bytes may be none),
    // times (as futimens takes them) and, given, owners; then sets its
    // bytes going to the disk without waiting for them, and closes it.
    // False, and errno set, when any of it fails.
    bool finish(std::uint64_t size, const timespec (&times)[2], bool withOwners, uid_t uid, gid_t gid);

    fileId id() const { return id_; }  // once finished

private:
    int fd_ = -1;
    std::uint64_t end_ = 0;  // how far writes reached
    fileId id_{};
};

}  // namespace plix::client
