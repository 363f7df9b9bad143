/*
 * Collects modes and times for folders while they are still being filled, and sets them at the
 * end. Noting a folder resolves its path to an identity and records it with its parents as a tree
 * linked by index. The final pass turns each index back into a chain of names, opens it step by
 * step from the root and changes the folder through its descriptor, passing over folders that are
 * gone or replaced.
 */
#include "archive/folder_attributes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace plix::client {

// Noting the same folder again overwrites its mode and times, so the last call wins.
bool folderAttributes::note(std::string_view name, mode_t mode, const timespec (&times)[2]) {
    const std::uint32_t index = indexOf(name);
    if (index == none) return false;
    folder& f = folders_[index];
    f.given = true;
    f.mode = mode;
    f.times[0] = times[0];
    f.times[1] = times[1];
    return true;
}

std::uint32_t folderAttributes::indexOf(std::string_view name) {
    struct stat st {};
    if (::fstatat(AT_FDCWD, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return none;
    if (!S_ISDIR(st.st_mode)) return (errno = ENOTDIR), none;
    if (const auto it = byId_.find(idOf(st)); it != byId_.end()) return it->second;
    const std::size_t slash = name.rfind('/');
    // Recording the parent first gives it the lower index. On an empty table, a/b stores a at
    // index 0 with nameAt 0, then b at index 1 with parent 0, nameAt 1 and depth 1.
    const std::uint32_t parent = slash == std::string_view::npos ? none : indexOf(name.substr(0, slash));
    if (slash != std::string_view::npos && parent == none) return none;
    const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    folder f{.id = idOf(st),
             .parent = parent,
             .nameAt = static_cast<std::uint32_t>(names_.size()),
             .nameSize = static_cast<std::uint16_t>(last.size()),
             .depth = static_cast<std::uint16_t>(parent == none ? 0 : folders_[parent].depth + 1)};
    names_.append(last);
    const auto index = static_cast<std::uint32_t>(folders_.size());
    folders_.push_back(f);
    byId_.emplace(f.id, index);
    return index;
}

int folderAttributes::open(int root, std::uint32_t index) const {
    std::vector<std::uint32_t> way;
    for (std::uint32_t i = index; i != none; i = folders_[i].parent) way.push_back(i);
    int fd = root;
    for (auto it = way.rbegin(); it != way.rend(); ++it) {
        const folder& f = folders_[*it];
        const std::string name = names_.substr(f.nameAt, f.nameSize);
        const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Saved before close can change it; root is the caller's and stays open.
        const int err = errno;
        if (fd != root) ::close(fd);
        if (next < 0) return (errno = err), -1;
        fd = next;
    }
    return fd;
}

bool folderAttributes::apply(int root) const {
    std::vector<std::uint32_t> order;
    for (std::uint32_t i = 0; i < folders_.size(); ++i)
        if (folders_[i].given) order.push_back(i);
    // A parent whose new mode denies access could no longer be opened on the way to its
    // subfolders.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::uint32_t a, std::uint32_t b) { return folders_[a].depth > folders_[b].depth; });
    for (const std::uint32_t i : order) {
        const folder& f = folders_[i];
        const int fd = open(root, i);
        // A folder that the archive itself replaced later has nothing to be given.
        if (fd < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)) continue;
        if (fd < 0) return false;
        struct stat st {};
        const bool same = ::fstat(fd, &st) == 0 && idOf(st) == f.id;
        // Another folder now at this path is left alone, without counting as a failure.
        const bool given = !same || (::fchmod(fd, f.mode) == 0 && ::futimens(fd, f.times) == 0);
        const int err = errno;
        ::close(fd);
        if (!given) return (errno = err), false;
    }
    return true;
}

}  // namespace plix::client
