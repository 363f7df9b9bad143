#include "store/staging_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace plix::client {
namespace {

constexpr int guardedSignals[] = {SIGINT, SIGTERM, SIGHUP};

char stagingToRemove[PATH_MAX];
volatile sig_atomic_t haveStaging = 0;
volatile sig_atomic_t holding = 0;
volatile sig_atomic_t heldSignal = 0;
struct sigaction earlierActions[std::size(guardedSignals)];

void removeStagingAndDie(int sig) {
    if (holding) {
        heldSignal = sig;
        return;
    }
    if (haveStaging) removeTree(stagingToRemove);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

int openFolder(int at, const char* name) { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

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
            if (::unlinkat(fd, name, 0) == 0 || ::unlinkat(fd, name, AT_REMOVEDIR) == 0) {
                removed = true;
                continue;
            }
            if (errno != ENOTEMPTY && errno != EEXIST) return pass::stuck;
            ::fchmodat(fd, name, S_IRWXU, 0);
            int child = openFolder(fd, name);
            if (child < 0) return pass::stuck;
            ::close(fd);
            fd = child;
            return pass::descended;
        }
    }
    return n < 0 ? pass::stuck : removed ? pass::removedSome : pass::empty;
}

}  // namespace

bool removeTree(const char* path) noexcept {
    int fd = openFolder(AT_FDCWD, path);
    struct stat st {};
    if (fd < 0 && errno == EACCES && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && ::chmod(path, S_IRWXU) == 0)
        fd = openFolder(AT_FDCWD, path);
    if (fd >= 0) ::fchmod(fd, S_IRWXU);
    if (fd < 0) return ::unlink(path) == 0 || errno == ENOENT;
    // Down into each folder that is not empty, and back up through "..":
    // no descriptor per level, however deep the tree.
    for (std::size_t depth = 0;;) {
        pass p = removeEntries(fd);
        if (p == pass::descended) {
            ++depth;
        } else if (p == pass::stuck) {
            ::close(fd);
            return false;
        } else if (p == pass::empty) {
            if (depth == 0) break;
            int parent = openFolder(fd, "..");
            ::close(fd);
            if (parent < 0) return false;
            fd = parent;
            --depth;
        }
    }
    ::close(fd);
    return ::rmdir(path) == 0;
}

void guardStaging(const std::string& path) {
    if (path.size() >= sizeof stagingToRemove) return;
    unguardStaging();
    std::memcpy(stagingToRemove, path.c_str(), path.size() + 1);
    haveStaging = 1;
    struct sigaction sa {};
    sa.sa_handler = removeStagingAndDie;
    sa.sa_flags = SA_RESTART;  // it returns while signals are held
    for (std::size_t i = 0; i < std::size(guardedSignals); ++i) ::sigaction(guardedSignals[i], &sa, &earlierActions[i]);
}

void unguardStaging() {
    if (!haveStaging) return;
    haveStaging = 0;
    for (std::size_t i = 0; i < std::size(guardedSignals); ++i)
        ::sigaction(guardedSignals[i], &earlierActions[i], nullptr);
}

stagingSignalsHeld::stagingSignalsHeld() {
    heldSignal = 0;
    holding = 1;
}

stagingSignalsHeld::~stagingSignalsHeld() {
    holding = 0;
    if (const int sig = heldSignal) {
        heldSignal = 0;
        ::raise(sig);
    }
}

}  // namespace plix::client
