// The hidden folder a received archive is unpacked into, reached only
// through its descriptor, and the removal of a tree that is not to be kept,
// also when a signal ends plix before it could be committed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace plix::client {

// What a file is, whatever its name: its device and inode.
struct fileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const fileId&) const = default;
};
inline fileId idOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

// Removes everything in the folder open as dir, descending into its folders
// by descriptor and making a folder writable through its own descriptor where
// that is needed. It keeps the identity of every folder on the way down and
// stops, false, when a folder's ".." is not the folder it came from (the
// tree was moved meanwhile): it never leaves the tree upwards, never follows
// a symbolic link and never changes a mode by name. At most maxRemovalDepth
// levels. Async-signal-safe. Whether dir is empty now.
inline constexpr std::size_t maxRemovalDepth = 4096;
bool emptyFolder(int dir) noexcept;

// Removes name, in the folder open as parent, and everything in it when it
// is a folder. Async-signal-safe. Whether nothing is left.
bool removeTree(int parent, const char* name) noexcept;
bool removeTree(const char* path) noexcept;

// Sets the mode of what is open as fd (O_PATH will do) through /proc: the
// very file opened, whatever has its name by now.
bool chmodThrough(int fd, mode_t mode) noexcept;

// For tests: called, when set, each time a removal has entered a folder,
// with that folder's descriptor and its depth below where the removal began.
inline void (*onFolderEntered)(int fd, std::size_t depth) = nullptr;

// A folder of this run's own in a destination folder, named .plix-XXXXXX:
// made with mode 0700, opened once and checked to be a new folder of this
// user's (or one kept by an earlier run, checked to be the one it kept),
// then only ever reached through its descriptor. While it exists,
// SIGINT, SIGTERM and SIGHUP remove it before they end plix as they would
// have. One at a time.
class stagingFolder {
public:
    stagingFolder() = default;
    ~stagingFolder() { remove(); }
    stagingFolder(const stagingFolder&) = delete;
    stagingFolder& operator=(const stagingFolder&) = delete;

    // Makes it in the folder open as parent, which must outlive it; false
    // with errno set when it cannot, or EPERM when what was made is not
    // what it should be.
    bool create(int parent);
    // Opens again, in the folder open as parent, one that an earlier run
    // kept: name must be one that create() gives, and it must name, without
    // following a link, a folder of this user's with mode 0700 and the
    // device and inode recorded; guarded as create() guards. False with
    // errno set, EPERM when it is not what was kept.
    bool reopen(int parent, const std::string& name, fileId id);
    // Leaves it on disk, for a later run to reopen, and unguards it.
    void keep();
    bool exists() const { return fd_ >= 0; }
    fileId id() const { return id_; }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // Whether its name in the parent still leads to it.
    bool inPlace() const;
    // Removes all it holds through its descriptor, and its name while that
    // still leads to it.
    void remove();

private:
    int parent_ = -1, fd_ = -1;
    std::string name_;
    fileId id_;
};

// While one lives, a guarded signal only waits, and the staging folder stays
// as it is; it comes once the step is over. For a step that must not be cut
// off halfway, such as moving the names into place. One at a time.
class stagingSignalsHeld {
public:
    stagingSignalsHeld();
    ~stagingSignalsHeld();
    stagingSignalsHeld(const stagingSignalsHeld&) = delete;
    stagingSignalsHeld& operator=(const stagingSignalsHeld&) = delete;
};

}  // namespace plix::client
