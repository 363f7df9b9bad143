/*
 * Turns a list of paths into the flat, ordered list of entries an archive is made from.
 * planArchive gives each path a top-level name, refuses one already in use, then hands the path to
 * a single walker that appends straight into the plan being returned. The walker goes depth first:
 * add records one item and, for a folder, calls addChildren, which calls add again. A failure
 * leaves its message in error and climbs back as false, and planArchive returns an empty plan with
 * that message.
 */
#include "archive/archive_plan.hpp"

#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace plix::client {
namespace {

std::string lastComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // With "a/b//" the loop leaves "a/b" and the result is "b"; "/" stays whole there, and what
    // follows its slash is empty.
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string topLevelName(const std::string& path) {
    std::string last = lastComponent(path);
    if (last == "." || last == "..") {
        // These two carry no name of their own, so the folder is resolved first: with no links in
        // it, "/srv/x/.." gives "srv". realpath allocates its result with malloc, hence std::free;
        // if it fails, the name is empty.
        std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
        last = real ? lastComponent(real.get()) : "";
    }
    return last == "/" ? "" : last;
}

namespace {

class walker {
public:
    explicit walker(archivePlan& plan) : plan_(plan) {}

    // Adds source, sent as name, and all it holds.
    bool add(const std::string& source, const std::string& name) {
        struct stat st {};
        if (::lstat(source.c_str(), &st) != 0) return fail(texts::openInput, source, errno);
        planEntry entry;
        entry.source = source;
        entry.name = name;
        entry.mode = st.st_mode & 07777;
        entry.mtime = st.st_mtim;
        entry.uid = st.st_uid;
        entry.gid = st.st_gid;
        entry.id = idOf(st);
        if (S_ISREG(st.st_mode)) {
            // Readable, as the writer will open it, without opening it twice.
            if (::faccessat(AT_FDCWD, source.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
                return fail(texts::openInput, source, errno);
            entry.size = static_cast<std::uint64_t>(st.st_size);
            plan_.totalBytes += entry.size;
        } else if (S_ISLNK(st.st_mode)) {
            entry.kind = entryKind::symlink;
            if (!readLink(source, entry.target)) return false;
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = entryKind::folder;
            plan_.entries.push_back(std::move(entry));
            return addChildren(source, name);
        } else {
            // No entry is added, yet the walk goes on; planArchive notices the unchanged count.
            plan_.skipped.push_back(texts::fill(texts::skippedSpecial, source));
            return true;
        }
        plan_.entries.push_back(std::move(entry));
        return true;
    }

    std::string error;

private:
    bool addChildren(const std::string& source, const std::string& name) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(source.c_str()), ::closedir);
        if (!dir) return fail(texts::openInput, source, errno);
        std::vector<std::string> children;
        // readdir returns null at the end and on an error alike; errno tells them apart, so it
        // starts at zero.
        errno = 0;
        while (dirent* d = ::readdir(dir.get())) {
            std::string child = d->d_name;
            if (child != "." && child != "..") children.push_back(std::move(child));
        }
        if (errno != 0) return fail(texts::readInput, source, errno);
        // Closed before descending, so that open descriptors do not pile up with the depth of the
        // tree.
        dir.reset();
        // readdir promises no order, and the archive's bytes follow the plan's.
        std::sort(children.begin(), children.end());
        std::string prefix = source.ends_with('/') ? source : source + "/";
        for (const std::string& child : children)
            if (!add(prefix + child, name + "/" + child)) return false;
        return true;
    }

    // A link's target is shorter than PATH_MAX on this system.
    bool readLink(const std::string& source, std::string& target) {
        target.resize(PATH_MAX);
        ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
        if (n < 0) return fail(texts::readInput, source, errno);
        target.resize(static_cast<std::size_t>(n));
        return true;
    }

    bool fail(const char* format, const std::string& source, int err) {
        error = texts::fill(format, source, sysMessage(err));
        return false;
    }

    archivePlan& plan_;
};

}  // namespace

planOutcome planArchive(const std::vector<std::string>& paths) {
    planOutcome out;
    walker walk(out.plan);
    std::vector<std::string> given;  // the path each top-level name comes from
    for (const std::string& path : paths) {
        std::string name = topLevelName(path);
        struct stat st {};
        // An empty name can also mean that "." or ".." could not be resolved; lstat then supplies
        // the system's reason.
        if (name.empty() && ::lstat(path.c_str(), &st) != 0)
            return {{}, texts::fill(texts::openInput, path, sysMessage(errno))};
        if (name.empty()) return {{}, texts::fill(texts::noTopLevelName, path)};
        // topLevelNames and given share indexes, so the match finds the earlier path: "a/x" and
        // "b/x" both want "x", and the message names both.
        auto same = std::find(out.plan.topLevelNames.begin(), out.plan.topLevelNames.end(), name);
        if (same != out.plan.topLevelNames.end())
            return {{}, texts::fill(texts::sameTopLevelName, given[same - out.plan.topLevelNames.begin()], path, name)};
        out.plan.topLevelNames.push_back(name);
        given.push_back(path);
        const std::size_t before = out.plan.entries.size();
        if (!walk.add(path, name)) return {{}, walk.error};
        if (out.plan.entries.size() == before) {  // skipped: it is not sent
            // Both lists shrink together to keep their indexes aligned, and a later path may take
            // the name.
            out.plan.topLevelNames.pop_back();
            given.pop_back();
        }
    }
    return out;
}

entryCounts archivePlan::counts() const {
    entryCounts counts;
    for (const planEntry& entry : entries) counts.add(entry.kind);
    return counts;
}

}  // namespace plix::client
