#include "archive/archive_extractor.hpp"

#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"
#include "report/progress.hpp"
#include "store/move_into_place.hpp"
#include "store/staging_folder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

namespace plix::client {
namespace {

using readerPtr = std::unique_ptr<archive, int (*)(archive*)>;
using writerPtr = std::unique_ptr<archive, int (*)(archive*)>;

// Why name cannot be a path in the archive, or nullptr when it can: it must
// be relative, with no empty, "." or ".." component (a folder's may end with
// one '/').
const char* pathFault(std::string_view name) {
    if (name.empty()) return texts::emptyName;
    if (name.front() == '/') return texts::absoluteName;
    if (name.back() == '/') name.remove_suffix(1);
    for (std::size_t start = 0; start <= name.size();) {
        std::size_t end = std::min(name.find('/', start), name.size());
        std::string_view part = name.substr(start, end - start);
        if (part.empty()) return texts::emptyName;
        if (part == "." || part == "..") return texts::dotDotName;
        start = end + 1;
    }
    return nullptr;
}

// Libarchive's message, shown as a name is: it may quote the archive's names.
// Without the staging folder's path, which is no concern of the user's.
std::string libraryError(archive* a, const std::string& staging) {
    const char* why = a ? archive_error_string(a) : nullptr;
    if (!why) return sysMessage(ENOMEM);
    std::string text = why;
    if (!staging.empty())
        for (std::size_t at; (at = text.find(staging + "/")) != std::string::npos;) text.erase(at, staging.size() + 1);
    return shownName(text);
}

std::string_view topLevelOf(std::string_view name) { return name.substr(0, name.find('/')); }

std::string withoutSlash(std::string name) {
    if (name.ends_with('/')) name.pop_back();
    return name;
}

struct pullState {
    const archiveSource& source;
};

la_ssize_t pull(archive*, void* state, const void** buffer) {
    std::string_view piece = static_cast<pullState*>(state)->source();
    *buffer = piece.data();
    return static_cast<la_ssize_t>(piece.size());
}

constexpr int extractFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                             ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;

// Libarchive resolves names from the working folder, and checks every folder
// on the way to a name for a symbolic link: the extraction runs in the staging
// folder, so that the names stay the archive's own, relative ones, and the
// check walks only the folders the archive made, not the staging folder's
// whole path each time. Back in the folder it was in once the extraction
// ends.
class inFolder {
public:
    explicit inFolder(const std::string& dir) : back_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        entered_ = back_ >= 0 && ::chdir(dir.c_str()) == 0;
        if (!entered_) err_ = errno;
    }
    ~inFolder() {
        if (entered_ && ::fchdir(back_) != 0) std::abort();  // every later relative path would be wrong
        if (back_ >= 0) ::close(back_);
    }
    inFolder(const inFolder&) = delete;
    inFolder& operator=(const inFolder&) = delete;

    bool entered() const { return entered_; }
    int error() const { return err_; }

private:
    int back_;
    bool entered_ = false;
    int err_ = 0;
};

}  // namespace

archiveExtractor::archiveExtractor(std::string dir, archiveManifest manifest, extractOptions options)
    : dir_(std::move(dir)),
      manifest_(std::move(manifest)),
      options_(std::move(options)),
      announced_(manifest_.names.begin(), manifest_.names.end()) {}

archiveExtractor::~archiveExtractor() { abort(); }

bool archiveExtractor::extract(const archiveSource& source) {
    if (!staging_.empty()) return (error_ = texts::fill(texts::internalError, "a second extract")), false;
    std::string dir = dir_.empty() ? "." : dir_;
    // Without a symbolic link in the staging folder's path, libarchive's check
    // of links on the way to each name passes only what the archive made.
    std::unique_ptr<char, void (*)(void*)> real(::realpath(dir.c_str(), nullptr), std::free);
    if (!real) return (error_ = texts::fill(texts::createOutput, dir, sysMessage(errno))), false;
    std::string base = real.get();
    std::string path = base + (base.ends_with('/') ? "" : "/") + ".plix-XXXXXX";
    if (!::mkdtemp(path.data())) return (error_ = texts::fill(texts::createOutput, path, sysMessage(errno))), false;
    staging_ = path;
    guardStaging(staging_);

    readerPtr reader(archive_read_new(), archive_read_free);
    writerPtr disk(archive_write_disk_new(), archive_write_free);
    pullState state{source};
    if (!reader || !disk) return damaged(nullptr);
    int flags = extractFlags | (options_.restoreOwners ? ARCHIVE_EXTRACT_OWNER : 0);
    if (archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_write_disk_set_options(disk.get(), flags) != ARCHIVE_OK ||
        archive_read_open(reader.get(), &state, nullptr, pull, nullptr) != ARCHIVE_OK)
        return damaged(reader.get());
    {
        inFolder in(staging_);
        if (!in.entered()) return (error_ = texts::fill(texts::createOutput, staging_, sysMessage(in.error()))), false;
        if (!extractAll(reader.get(), disk.get())) return false;
        // Folders get their times and permissions once all they hold is in them.
        if (archive_write_close(disk.get()) != ARCHIVE_OK) return damaged(disk.get());
    }
    extracted_ = matchesManifest();
    return extracted_;
}

bool archiveExtractor::extractAll(archive* reader, archive* disk) {
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader, &entry);
        if (r == ARCHIVE_EOF) return true;
        if (r < ARCHIVE_WARN) return damaged(reader);
        if (!extractEntry(reader, disk, entry)) return false;
    }
}

bool archiveExtractor::extractEntry(archive* reader, archive* disk, archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    if (const char* fault = pathFault(name)) return refuse(name, fault);
    if (staging_.size() + 1 + name.size() >= PATH_MAX)
        return refuse(name, texts::fill(texts::longName, std::to_string(PATH_MAX - 2 - staging_.size())));
    std::string top(topLevelOf(name));
    if (!announced_.contains(top)) return refuse(name, texts::unannouncedName);

    std::string key = withoutSlash(name);
    const char* hardlink = archive_entry_hardlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (hardlink) {
        std::string target = withoutSlash(hardlink);
        if (pathFault(hardlink) || !files_.contains(target)) return refuse(name, texts::strayLink);
        archive_entry_copy_hardlink(entry, target.c_str());
    } else if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) {
        return refuse(name, texts::specialEntry);
    }
    if (type == AE_IFREG && !hardlink)
        files_.insert(key);
    else
        files_.erase(key);
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    if (archive_write_header(disk, entry) < ARCHIVE_WARN) return writeFailed(name, disk);

    // A file's bytes count as far as its blocks reach: the holes of a file
    // sent with holes count as sent.
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    std::uint64_t before = bytes_;
    int r;
    while ((r = archive_read_data_block(reader, &block, &size, &offset)) == ARCHIVE_OK) {
        if (archive_write_data_block(disk, block, size, offset) < ARCHIVE_WARN) return writeFailed(name, disk);
        bytes_ = before + static_cast<std::uint64_t>(offset) + size;
        options_.progress(name, bytes_);
    }
    if (r != ARCHIVE_EOF) return damaged(reader);
    if (type == AE_IFREG && !hardlink) bytes_ = before + static_cast<std::uint64_t>(archive_entry_size(entry));
    if (archive_write_finish_entry(disk) < ARCHIVE_WARN) return writeFailed(name, disk);
    ++entries_;
    counts_.add(type == AE_IFDIR ? entryKind::folder : type == AE_IFLNK ? entryKind::symlink : entryKind::file);
    topLevel_.insert(top);
    return true;
}

bool archiveExtractor::matchesManifest() {
    if (entries_ != manifest_.entries)
        error_ = texts::fill(texts::entryCountDiffers, std::to_string(manifest_.entries), std::to_string(entries_));
    else if (bytes_ != manifest_.totalBytes)
        error_ = texts::fill(texts::byteCountDiffers, std::to_string(manifest_.totalBytes), std::to_string(bytes_));
    else if (topLevel_.size() != manifest_.names.size())
        error_ = texts::missingName;
    else
        return true;
    error_ = texts::fill(texts::archiveUnlike, error_);
    return false;
}

bool archiveExtractor::commit(bool overwrite) {
    if (!extracted_) return (error_ = texts::fill(texts::internalError, "commit before a whole archive")), false;
    std::string dir = dir_.empty() ? "." : dir_;
    bool clashed = false, moved = false;
    {
        // Midway, the staging folder holds what the names moved so far
        // replaced and the names still to move: a signal then would leave a
        // mix of old names and new, and lose the old ones.
        stagingSignalsHeld held;
        moved = moveIntoPlace(staging_, dir, manifest_.names, overwrite, error_, clashed);
    }
    if (!moved) {
        localFault_ = !clashed;
        return false;
    }
    extracted_ = false;
    abort();  // what was replaced
    return true;
}

void archiveExtractor::abort() {
    if (staging_.empty()) return;
    removeTree(staging_.c_str());
    unguardStaging();
    staging_.clear();
}

bool archiveExtractor::refuse(const std::string& name, const std::string& why) {
    error_ = texts::fill(texts::archiveRefused, shownName(name), why);
    return false;
}

bool archiveExtractor::writeFailed(const std::string& name, archive* disk) {
    // This system's faults, which say nothing of the archive; any other
    // failure is libarchive refusing what the archive asked of it.
    switch (const int err = archive_errno(disk)) {
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
    case EIO:
    case EROFS:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
        localFault_ = true;
        error_ = texts::fill(texts::writeOutput, shownName(name), sysMessage(err));
        return false;
    default: return refuse(name, libraryError(disk, staging_));
    }
}

bool archiveExtractor::damaged(archive* a) {
    error_ = texts::fill(texts::archiveDamaged, libraryError(a, staging_));
    return false;
}

}  // namespace plix::client
