// Going on with an extraction cut off: the checkpoint and its journal, and
// the resume from it (archive_extractor.hpp).
#include "archive/archive_extractor.hpp"

#include "archive/extractor_shared.hpp"
#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <stdexcept>

namespace plix::client {
namespace {

entryKind countedAs(journalEntry::kind kind) {
    return kind == journalEntry::kind::folder    ? entryKind::folder
           : kind == journalEntry::kind::symlink ? entryKind::symlink
                                                 : entryKind::file;
}

}  // namespace

std::string archiveExtractor::checkpoint() {
    if (!staging_.exists() || !settleFiles()) return "";
    if (::syncfs(staging_.fd()) != 0) return localFailure(texts::writeOutput, dir_, errno), "";
    try {
        journal_.manifest = encodeManifest(manifest_);
    } catch (const std::invalid_argument&) {
        return "";
    }
    durable_ = journal_.durableOffset();
    return encodeJournal(journal_);
}

std::string archiveExtractor::suspend() {
    std::string journal = checkpoint();
    if (journal.empty()) abort();
    staging_.keep();
    return journal;
}

// Takes the journal back to the entry that begins at from, or on to the
// content of the file it cut off, and the staging folder with it.
bool archiveExtractor::goBackTo(std::uint64_t from) {
    const std::vector<journalEntry>& done = journal_.done;
    const bool inCut = journal_.cut && journal_.cut->resumable && journal_.cut->written > 0;
    if (inCut && from == journal_.durableOffset()) return keepOnly(done.size(), true);
    if (from == journal_.next) return keepOnly(done.size(), false);
    const auto at = std::find_if(done.begin(), done.end(), [&](const journalEntry& e) { return e.offset == from; });
    if (at == done.end()) return journalRefused(texts::journalOffset);
    return keepOnly(static_cast<std::size_t>(at - done.begin()), false);
}

// Keeps the first entries of the journal, and its cut file withCut; the
// staging folder loses everything else, and the counts are theirs. What is
// kept is known by what it is: a folder that holds something kept stays,
// even if no entry made it.
bool archiveExtractor::keepOnly(std::size_t entries, bool withCut) {
    if (entries < journal_.done.size()) journal_.next = journal_.done[entries].offset;
    journal_.done.resize(entries);
    if (!withCut) journal_.cut.reset();
    journalNames_ = decodeManifest(journal_.manifest)->names;
    if (journal_.done.size() + (journal_.cut ? 1 : 0) > manifest_.entries) return journalRefused(texts::journalDamaged);
    if (journal_.cut) {
        const std::string& name = journal_.cut->name;
        const std::size_t staged = base_.size() + 1 + journal_.stagingName.size();
        if (pathFault(name) || staged + 1 + name.size() >= PATH_MAX ||
            !announced_.contains(std::string(topLevelOf(name))) || journal_.cut->entry.size > manifest_.totalBytes)
            return journalRefused(texts::journalDamaged);
        journal_.cut->entry.top = announced_.at(std::string(topLevelOf(name)));
    }
    for (journalEntry& e : journal_.done)
        if (!countDone(e)) return false;
    journalNames_ = manifest_.names;  // for the entries counted from here on
    for (const journalEntry& e : journal_.done) kept_.emplace(e.id, &e);
    const bool swept = sweep(staging_.fd(), "");
    kept_.clear();
    return swept;
}

// Counts an entry on disk as extracted, if the manifest announces it; its
// top-level name by its place in the manifest from here on.
bool archiveExtractor::countDone(journalEntry& entry) {
    const auto top = entry.top < journalNames_.size() ? announced_.find(journalNames_[entry.top]) : announced_.end();
    if (top == announced_.end() || entry.size > manifest_.totalBytes - bytes_)
        return journalRefused(texts::journalDamaged);
    entry.top = top->second;
    if (entry.type == journalEntry::kind::file) files_.insert(entry.id);
    ++entries_;
    bytes_ += entry.size;
    counts_.add(countedAs(entry.type));
    topLevel_.insert(top->first);
    return true;
}

// Removes from the folder open as dir, whose path is prefix, everything no
// entry kept made, but the cut file and the folders on its way, and the
// folders that are left holding something; notes the bits and times of the
// folders kept.
bool archiveExtractor::sweep(int dir, const std::string& prefix) {
    std::vector<std::string> names;
    {
        const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        std::unique_ptr<DIR, int (*)(DIR*)> d(fd < 0 ? nullptr : ::fdopendir(fd), ::closedir);
        if (!d) {
            if (fd >= 0) ::close(fd);
            return localFailure(texts::writeOutput, dir_, errno);
        }
        while (dirent* e = ::readdir(d.get()))
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.push_back(e->d_name);
    }
    const std::string* cut = journal_.cut ? &journal_.cut->name : nullptr;
    for (const std::string& name : names) {
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return localFailure(texts::writeOutput, path, errno);
        const auto made = kept_.find(idOf(st));
        if (cut && *cut == path) continue;
        if (!S_ISDIR(st.st_mode)) {
            if (made == kept_.end() && ::unlinkat(dir, name.c_str(), 0) != 0)
                return localFailure(texts::writeOutput, path, errno);
            continue;
        }
        const int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) return localFailure(texts::writeOutput, path, errno);
        const bool swept = sweep(sub, path);
        ::close(sub);
        if (!swept) return false;
        if (made != kept_.end() && made->second->type == journalEntry::kind::folder) {
            if (!folders_.note(path, made->second->perm, made->second->times))
                return localFailure(texts::writeOutput, path, errno);
        } else if (made == kept_.end() && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY) {
            return localFailure(texts::writeOutput, path, errno);
        }
    }
    return true;
}

// The rest of the file cut off before, written straight to it, and its
// bits, owners and times as the extraction would have given them; what is
// left of the last piece goes to the reader.
bool archiveExtractor::finishCut(pullState& state) {
    const journalCut& cut = *journal_.cut;
    const char* name = cut.name.c_str();
    int fd = ::openat(AT_FDCWD, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    // Libarchive gave the file its bits as the extraction stopped: they may
    // not let this user write to it.
    if (fd < 0 && errno == EACCES) {
        const int path = ::openat(AT_FDCWD, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (path >= 0 && chmodThrough(path, S_IRUSR | S_IWUSR))
            fd = ::openat(AT_FDCWD, name, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (path >= 0) ::close(path);
    }
    if (fd < 0) return localFailure(texts::writeOutput, cut.name, errno);
    struct stat st {};
    bool given = ::fstat(fd, &st) == 0;
    if (given && (!S_ISREG(st.st_mode) || st.st_nlink != 1)) {
        errno = EINVAL;
        given = false;
    }
    // A file shorter than what the journal has of it was not what the journal
    // was written of.
    if (given && static_cast<std::uint64_t>(st.st_size) < cut.written) {
        ::close(fd);
        return journalRefused(texts::journalDamaged);
    }
    given = given && ::ftruncate(fd, static_cast<off_t>(cut.written)) == 0;
    if (!given) {
        const int err = errno;
        ::close(fd);
        return localFailure(texts::writeOutput, cut.name, err);
    }
    if (!writeCut(fd, state)) return ::close(fd), false;
    if (options_.restoreOwners && ::fchown(fd, cut.uid, cut.gid) != 0 && errno != EPERM) given = false;
    given = given && ::fchmod(fd, cut.entry.perm) == 0 && ::futimens(fd, cut.entry.times) == 0;
    const int err = errno;
    ::close(fd);
    if (!given) return localFailure(texts::writeOutput, cut.name, err);
    const std::uint64_t padding = (512 - cut.entry.size % 512) % 512;
    journal_.next = cut.dataOffset + cut.entry.size + padding;
    journal_.done.push_back(cut.entry);
    journal_.done.back().id = idOf(st);
    noteFile(cut.name);
    journal_.cut.reset();
    return countDone(journal_.done.back());
}

// The cut file's content from where the journal has it, then its padding.
bool archiveExtractor::writeCut(int fd, pullState& state) {
    journalCut& cut = *journal_.cut;
    const std::uint64_t size = cut.entry.size;
    std::uint64_t padding = (512 - size % 512) % 512;
    while (cut.written < size || padding > 0) {
        std::string_view piece = state.next();
        if (piece.empty()) return (error_ = texts::fill(texts::archiveDamaged, texts::archiveEndsInEntry)), false;
        const auto content = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - cut.written));
        for (std::size_t at = 0; at < content;) {
            const ssize_t n = ::pwrite(fd, piece.data() + at, content - at, static_cast<off_t>(cut.written + at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return localFailure(texts::writeOutput, cut.name, errno);
            at += static_cast<std::size_t>(n);
        }
        cut.written += content;
        piece.remove_prefix(content);
        options_.progress(cut.name, bytes_ + cut.written);
        const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), padding));
        piece.remove_prefix(skipped);
        padding -= skipped;
        state.pending = piece;
    }
    return true;
}

bool archiveExtractor::journalRefused(const char* why) {
    error_ = texts::fill(texts::journalRefused, why);
    return false;
}

}  // namespace plix::client
