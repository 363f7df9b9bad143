/*
 * Makes, reopens and deletes a private folder, and empties folder trees through open descriptors.
 * create() and reopen() fill both the object and a set of globals by way of guard(), since the
 * signal handler can reach only the globals; keep() and remove() lift the guard again. The handler
 * and remove() share removeStaging(), and so emptyFolder(), which therefore gets by on system
 * calls and stack memory. While a stagingSignalsHeld lives, the handler only notes the signal, and
 * the destructor raises it again.
 */
#include "store/staging_folder.hpp"

#include "report/interruption.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace plix::client {
namespace {

constexpr int guardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The guarded staging folder, as the signal handler finds it.
volatile sig_atomic_t haveStaging = 0;
int stagingParent = -1, stagingFd = -1;
// Holds the 12 characters and the terminator of a name from create(), the only form reopen()
// accepts too.
char stagingName[32];
fileId stagingId;
volatile sig_atomic_t holding = 0;
// 0 means none came; a later signal overwrites an earlier one, so a single one is raised in the
// end.
volatile sig_atomic_t heldSignal = 0;
struct sigaction earlierActions[std::size(guardedSignals)];

bool sameFolder(int fd, fileId id) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && idOf(st) == id;
}

// A symbolic link put under the name is compared as itself, so it does not match the folder it
// points to.
bool nameLeadsTo(int parent, const char* name, fileId id) {
    struct stat st {};
    return ::fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && idOf(st) == id;
}

// The folder's content and, while its name still leads to it, the folder.
void removeStaging(int parent, const char* name, int fd, fileId id) {
    if (emptyFolder(fd) && nameLeadsTo(parent, name, id)) ::unlinkat(parent, name, AT_REMOVEDIR);
}

// After the cleanup the default action is set and the signal raised again. It is blocked while its
// own handler runs, so it takes effect on return, and the parent process sees a death by signal.
void removeStagingAndDie(int sig) {
    if (holding) {
        heldSignal = sig;
        return;
    }
    if (haveStaging) removeStaging(stagingParent, stagingName, stagingFd, stagingId);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void guard(int parent, const std::string& name, int fd, fileId id) {
    stagingParent = parent;
    stagingFd = fd;
    std::memcpy(stagingName, name.c_str(), name.size() + 1);
    stagingId = id;
    // Set once the values above are in place and before the handler is installed, so that the
    // handler finds them complete.
    haveStaging = 1;
    struct sigaction sa {};
    sa.sa_handler = removeStagingAndDie;
    sa.sa_flags = SA_RESTART;  // it returns while signals are held
    // SIGINT and SIGTERM, once noted rather than fatal, end plix through the
    // folder's owner, which removes it.
    for (std::size_t i = 0; i < std::size(guardedSignals); ++i)
        if (guardedSignals[i] == SIGHUP || !interruptionsDeferred())
            ::sigaction(guardedSignals[i], &sa, &earlierActions[i]);
        else
            ::sigaction(guardedSignals[i], nullptr, &earlierActions[i]);
}

void unguard() {
    if (!haveStaging) return;
    // Cleared first: a signal that comes before its action is restored then leaves the folder
    // alone, which keep() needs.
    haveStaging = 0;
    for (std::size_t i = 0; i < std::size(guardedSignals); ++i)
        ::sigaction(guardedSignals[i], &earlierActions[i], nullptr);
}

int openFolder(int at, const char* name) { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

}  // namespace

// The path is built by hand because the signal handler gets here too, where snprintf is not
// allowed. Digits come out last first and are copied back reversed: 27 gives '7', '2', then
// "/proc/self/fd/27". The test n == 0 lets descriptor 0 yield its one digit.
bool chmodThrough(int fd, mode_t mode) noexcept {
    char path[32] = "/proc/self/fd/";
    char digits[12];
    std::size_t n = 0;
    for (unsigned v = static_cast<unsigned>(fd); n == 0 || v > 0; v /= 10)
        digits[n++] = static_cast<char>('0' + v % 10);
    std::size_t at = std::strlen(path);
    while (n > 0) path[at++] = digits[--n];
    path[at] = '\0';
    return ::chmod(path, mode) == 0;
}

namespace {

// The folder name in at, opened to be emptied: readable and writable to this
// user, its mode changed through its own descriptor where it is not.
int openToEmpty(int at, const char* name) {
    int fd = openFolder(at, name);
    if (fd < 0 && errno == EACCES) {
        // O_PATH needs no read permission on the folder itself, so this works where the plain open
        // was refused.
        int path = ::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (path < 0) return -1;
        // Opening "." from the descriptor reaches the folder whose mode was just changed, without
        // looking its name up again. If the change fails, fd is still negative and is returned so.
        if (chmodThrough(path, S_IRWXU)) fd = openFolder(path, ".");
        ::close(path);
        return fd;
    }
    struct stat st {};
    // A folder with mode 0500 opens for reading, yet nothing in it could be unlinked without the
    // write bit.
    if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, S_IRWXU);
    return fd;
}

// Removing entries while listing them can make the listing skip some, so removedSome asks for
// another pass, and only a pass that met no entry reports empty.
enum class pass { empty, removedSome, descended, stuck };

// Removes what it can of the folder open as fd; descends into the first
// folder that is not empty, replacing fd with it.
pass removeEntries(int& fd) {
    alignas(dirent64) char buffer[4096];
    bool removed = false;
    ::lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::getdents64(fd, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
            at += d->d_reclen;
            const char* name = d->d_name;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
            // Tried as a file, then as an empty folder. The errno tested below is the second
            // call's: ENOTEMPTY or EEXIST means a folder with content, anything else cannot be
            // solved by descending.
            if (::unlinkat(fd, name, 0) == 0 || ::unlinkat(fd, name, AT_REMOVEDIR) == 0) {
                removed = true;
                continue;
            }
            if (errno != ENOTEMPTY && errno != EEXIST) return pass::stuck;
            int child = openToEmpty(fd, name);
            if (child < 0) return pass::stuck;
            ::close(fd);
            fd = child;
            return pass::descended;
        }
    }
    return n < 0 ? pass::stuck : removed ? pass::removedSome : pass::empty;
}

}  // namespace

bool emptyFolder(int dir) noexcept {
    // The walk closes and replaces its descriptor, so it works on a duplicate and the caller's
    // stays open. A duplicate shares the read position, which is why removeEntries() rewinds
    // first.
    int fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (fd >= 0) ::close(fd);
        return false;
    }
    // Down into each folder that is not empty, and back up through "..",
    // which must be the folder it came from: one descriptor at a time,
    // however deep the tree.
    fileId path[maxRemovalDepth];
    path[0] = idOf(st);
    // For a/b/f the passes enter a, then b, and remove f; b is then empty, so the walk goes up and
    // removes b from a, then goes up and removes a. Each folder is thus deleted by a pass over its
    // parent.
    for (std::size_t depth = 0;;) {
        pass p = removeEntries(fd);
        if (p == pass::descended) {
            // path has indexes 0 to 4095, so the walk gives up on reaching depth 4096, before
            // writing past the end.
            if (++depth == maxRemovalDepth || ::fstat(fd, &st) != 0) break;
            path[depth] = idOf(st);
            if (onFolderEntered) onFolderEntered(fd, depth);
        } else if (p == pass::stuck) {
            break;
        } else if (p == pass::empty) {
            if (depth == 0) {
                ::close(fd);
                return true;
            }
            int parent = openFolder(fd, "..");
            ::close(fd);
            fd = parent;
            if (fd < 0) return false;
            if (!sameFolder(fd, path[--depth])) break;
        }
    }
    ::close(fd);
    return false;
}

bool removeTree(int parent, const char* name) noexcept {
    int fd = openToEmpty(parent, name);
    // A file or a symbolic link fails to open as a folder and is unlinked here; a name that is
    // already gone counts as removed.
    if (fd < 0) return ::unlinkat(parent, name, 0) == 0 || errno == ENOENT;
    const bool emptied = emptyFolder(fd);
    ::close(fd);
    return emptied && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
}

bool removeTree(const char* path) noexcept { return removeTree(AT_FDCWD, path); }

bool stagingFolder::create(int parent) {
    remove();
    constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name;
    for (int attempt = 0;; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
        name = ".plix-";
        // sizeof counts the terminator, so the remainder is taken by 62: a byte of 65 gives index
        // 3, 'D'.
        for (unsigned char r : random) name += letters[r % (sizeof letters - 1)];
        if (::mkdirat(parent, name.c_str(), S_IRWXU) == 0) break;
        if (errno != EEXIST || attempt == 100) return false;
    }
    const int fd = openFolder(parent, name.c_str());
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        // Saved because the cleanup calls below may overwrite it.
        const int err = errno;
        if (fd >= 0) ::close(fd);
        ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
        return (errno = err), false;
    }
    // The umask may have taken bits: the mode is set through the descriptor.
    if ((st.st_mode & 07777) != S_IRWXU) ::fchmod(fd, S_IRWXU);
    // The second fstat() reads the mode after the change above, so a fchmod() that failed shows up
    // here.
    const bool ours =
        st.st_uid == ::geteuid() && S_ISDIR(st.st_mode) && ::fstat(fd, &st) == 0 && (st.st_mode & 07777) == S_IRWXU;
    parent_ = parent;
    fd_ = fd;
    name_ = name;
    id_ = idOf(st);
    guard(parent_, name_, fd_, id_);
    // Checked only after the fields are set, because remove() works from them.
    if (!ours) {
        remove();
        return (errno = EPERM), false;
    }
    return true;
}

namespace {

// Whether name is one that stagingFolder::create() gives.
bool isStagingName(const std::string& name) {
    // Six characters of prefix and six letters or digits; a slash is refused, so the name cannot
    // lead out of the parent.
    if (name.size() != 12 || !name.starts_with(".plix-")) return false;
    for (std::size_t i = 6; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

}  // namespace

bool stagingFolder::reopen(int parent, const std::string& name, fileId id) {
    remove();
    if (!isStagingName(name)) return (errno = EPERM), false;
    const int fd = openFolder(parent, name.c_str());
    if (fd < 0) return false;
    struct stat st {};
    const bool kept = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
                      (st.st_mode & 07777) == S_IRWXU && idOf(st) == id;
    if (!kept) {
        ::close(fd);
        return (errno = EPERM), false;
    }
    parent_ = parent;
    fd_ = fd;
    name_ = name;
    id_ = id;
    guard(parent_, name_, fd_, id_);
    return true;
}

void stagingFolder::keep() {
    if (fd_ < 0) return;
    // Unguarded before the close, so that the handler cannot use a descriptor that is closed or
    // already reused.
    unguard();
    ::close(fd_);
    fd_ = -1;
    name_.clear();
}

bool stagingFolder::inPlace() const { return fd_ >= 0 && nameLeadsTo(parent_, name_.c_str(), id_); }

void stagingFolder::remove() {
    if (fd_ < 0) return;
    // The guard stays up during the removal: a signal that arrives halfway has the handler finish
    // the work.
    removeStaging(parent_, name_.c_str(), fd_, id_);
    unguard();
    ::close(fd_);
    fd_ = -1;
    name_.clear();
}

stagingSignalsHeld::stagingSignalsHeld() {
    heldSignal = 0;
    holding = 1;
}

stagingSignalsHeld::~stagingSignalsHeld() {
    // Lowered before the raise, or the handler would merely note the signal again. If keep() has
    // run meanwhile, the earlier action receives it.
    holding = 0;
    if (const int sig = heldSignal) {
        heldSignal = 0;
        ::raise(sig);
    }
}

}  // namespace plix::client
