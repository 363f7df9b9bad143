#include "archive/archive_extractor.hpp"

#include "archive/extractor_shared.hpp"
#include "archive/staged_file.hpp"
#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"
#include "report/progress.hpp"
#include "store/move_into_place.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace plix::client {
namespace {

using readerPtr = std::unique_ptr<archive, int (*)(archive*)>;
using writerPtr = std::unique_ptr<archive, int (*)(archive*)>;

// Whether a symbolic link named name, with that target, leads only inside
// its top-level folder, however the links it meets are resolved: a relative
// target whose ".." components all come first, and fewer of them than the
// folders between the top-level one and the link.
bool staysInside(std::string_view name, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    std::size_t below = static_cast<std::size_t>(std::count(name.begin(), name.end(), '/'));
    bool named = false;
    for (std::size_t start = 0; start <= target.size();) {
        std::size_t end = std::min(target.find('/', start), target.size());
        std::string_view part = target.substr(start, end - start);
        start = end + 1;
        if (part.empty() || part == ".") continue;
        if (part != "..") {
            named = true;
        } else if (named || below-- <= 1) {
            return false;
        }
    }
    return below >= 1;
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

std::string withoutSlash(std::string name) {
    if (name.ends_with('/')) name.pop_back();
    return name;
}

la_ssize_t pull(archive*, void* state, const void** buffer) {
    std::string_view piece = static_cast<pullState*>(state)->next();
    *buffer = piece.data();
    return static_cast<la_ssize_t>(piece.size());
}

// What an entry made, by its name from the working folder.
fileId madeId(const std::string& name) {
    struct stat st {};
    return ::fstatat(AT_FDCWD, withoutSlash(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? idOf(st) : fileId{};
}

journalEntry::kind kindOf(mode_t type, bool hardlink) {
    return hardlink           ? journalEntry::kind::hardlink
           : type == AE_IFDIR ? journalEntry::kind::folder
           : type == AE_IFLNK ? journalEntry::kind::symlink
                              : journalEntry::kind::file;
}

constexpr int extractFlags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                             ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS;
// A folder is made 0700, which libarchive then leaves as it is: its bits and
// times come once all it holds is in it, from folderAttributes, which keeps
// no path (libarchive would keep every folder's whole path until the end).
constexpr int givenLaterToFolders = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM;

// The times of an entry, to be set as futimens takes them.
void timesOf(archive_entry* entry, timespec (&times)[2]) {
    times[0] = archive_entry_atime_is_set(entry) ? timespec{archive_entry_atime(entry), archive_entry_atime_nsec(entry)}
                                                 : timespec{0, UTIME_OMIT};
    times[1] = archive_entry_mtime_is_set(entry) ? timespec{archive_entry_mtime(entry), archive_entry_mtime_nsec(entry)}
                                                 : timespec{0, UTIME_OMIT};
}

// Libarchive resolves names from the working folder, and checks every folder
// on the way to a name for a symbolic link: the extraction runs in the staging
// folder, entered by its descriptor, so that the names stay the archive's own,
// relative ones, and the check walks only the folders the archive made. Back
// in the folder it was in once the extraction ends.
class inFolder {
public:
    explicit inFolder(int dir) : back_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
        entered_ = back_ >= 0 && ::fchdir(dir) == 0;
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

// How many entries go by between two checks that the staging folder is still
// where its name says. Every entry is made through the staging folder's
// descriptor (the working folder), never through its name: a folder moved
// away and a link put in its place do not lead a single write elsewhere, and
// what lands in the moved folder after it moved is removed with it, through
// that descriptor. The check only stops the extraction early; a check at the
// end, before anything is committed, refuses it in any case. So it need not
// cost two stats an entry.
constexpr std::uint64_t stagingCheckEvery = 256;

mode_t currentUmask() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::unordered_map<std::string, std::uint32_t> placesOf(const std::vector<std::string>& names) {
    std::unordered_map<std::string, std::uint32_t> places;
    for (std::size_t i = 0; i < names.size(); ++i) places.emplace(names[i], static_cast<std::uint32_t>(i));
    return places;
}

std::string pathIn(const std::string& dir, const std::string& name) {
    return dir + (dir.ends_with('/') ? "" : "/") + name;
}

}  // namespace

archiveExtractor::archiveExtractor(std::string dir, archiveManifest manifest, extractOptions options)
    : dir_(dir.empty() ? "." : std::move(dir)),
      manifest_(std::move(manifest)),
      options_(std::move(options)),
      umask_(currentUmask()),
      mask_(options_.samePermissions ? 0 : umask_),
      flags_(extractFlags | (options_.restoreOwners ? ARCHIVE_EXTRACT_OWNER : 0)),
      announced_(placesOf(manifest_.names)) {
    // The folder the user named, whatever links lead to it; from here on,
    // its descriptor.
    std::unique_ptr<char, void (*)(void*)> real(::realpath(dir_.c_str(), nullptr), std::free);
    if (real) {
        base_ = real.get();
        dirFd_ = ::open(base_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (dirFd_ < 0) dirError_ = errno;
}

archiveExtractor::~archiveExtractor() {
    abort();
    if (dirFd_ >= 0) ::close(dirFd_);
}

std::vector<std::string> archiveExtractor::clashes() const {
    return dirFd_ < 0 ? std::vector<std::string>{} : client::clashes(dirFd_, manifest_.names);
}

bool archiveExtractor::extract(const archiveSource& source) {
    if (staging_.exists() || extracted_) return (error_ = texts::fill(texts::internalError, "a second extract")), false;
    if (dirFd_ < 0) return localFailure(texts::createOutput, dir_, dirError_);
    if (!staging_.create(dirFd_)) return localFailure(texts::createOutput, pathIn(dir_, ".plix-XXXXXX"), errno);
    journal_.stagingName = staging_.name();
    journal_.stagingId = staging_.id();
    inFolder in(staging_.fd());
    if (!in.entered()) return localFailure(texts::createOutput, dir_, in.error());
    return extractFrom(source);
}

bool archiveExtractor::resume(std::string_view journal, std::uint64_t from, const archiveSource& source) {
    if (staging_.exists() || extracted_) return (error_ = texts::fill(texts::internalError, "a second extract")), false;
    if (dirFd_ < 0) return localFailure(texts::createOutput, dir_, dirError_);
    std::optional<extractJournal> kept = decodeJournal(journal);
    if (!kept) return journalRefused(texts::journalDamaged);
    journal_ = std::move(*kept);
    if (!staging_.reopen(dirFd_, journal_.stagingName, journal_.stagingId)) return stagingMoved();
    inFolder in(staging_.fd());
    if (!in.entered()) return localFailure(texts::createOutput, dir_, in.error());
    return goBackTo(from) && extractFrom(source);
}

// In the staging folder, from the journal's next entry, or the rest of the
// file it has cut off.
bool archiveExtractor::extractFrom(const archiveSource& source) {
    pullState state{source, {}};
    if (journal_.cut && !finishCut(state)) return false;
    readerPtr reader(archive_read_new(), archive_read_free);
    writerPtr disk(archive_write_disk_new(), archive_write_free);
    if (!reader || !disk) return damaged(nullptr);
    readerStart_ = journal_.next;
    if (archive_read_support_format_tar(reader.get()) != ARCHIVE_OK ||
        archive_read_open(reader.get(), &state, nullptr, pull, nullptr) != ARCHIVE_OK)
        return damaged(reader.get());
    if (!extractAll(reader.get(), disk.get())) return false;
    if (archive_write_close(disk.get()) != ARCHIVE_OK) return writeFailed(dir_, disk.get());
    // Folders get their times and permissions once all they hold is in them.
    if (!folders_.apply(staging_.fd())) return localFailure(texts::writeOutput, dir_, errno);
    if (!matchesManifest()) return false;
    // What the files hold reaches the disk before anything says it is stored.
    if (::syncfs(staging_.fd()) != 0) return localFailure(texts::writeOutput, dir_, errno);
    if (!staging_.inPlace()) return stagingMoved();
    extracted_ = true;
    return true;
}

bool archiveExtractor::extractAll(archive* reader, archive* disk) {
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(reader, &entry);
        if (r == ARCHIVE_EOF) return settleFiles();
        if (r < ARCHIVE_WARN) return damaged(reader);
        if (!extractEntry(reader, disk, entry)) return false;
    }
}

bool archiveExtractor::extractEntry(archive* reader, archive* disk, archive_entry* entry) {
    if (entries_ % stagingCheckEvery == 0 && !staging_.inPlace()) return stagingMoved();
    const char* raw = archive_entry_pathname(entry);
    std::string name = raw ? raw : "";
    if (const char* fault = pathFault(name)) return refuse(name, fault);
    const std::size_t staged = base_.size() + 1 + staging_.name().size();
    if (staged + 1 + name.size() >= PATH_MAX)
        return refuse(name, texts::fill(texts::longName, std::to_string(PATH_MAX - 2 - staged)));
    std::string top(topLevelOf(name));
    if (!announced_.contains(top)) return refuse(name, texts::unannouncedName);

    const char* hardlink = archive_entry_hardlink(entry);
    const char* symlink = archive_entry_symlink(entry);
    mode_t type = archive_entry_filetype(entry);
    if (hardlink) {
        if (!settleFiles()) return false;
        if (pathFault(hardlink) || !isExtractedFile(hardlink)) return refuse(name, texts::strayLink);
        archive_entry_copy_hardlink(entry, withoutSlash(hardlink).c_str());
    } else if (type == AE_IFLNK) {
        if (!staysInside(withoutSlash(name), symlink ? symlink : "")) return refuse(name, texts::linkLeadsOut);
    } else if (type != AE_IFREG && type != AE_IFDIR) {
        return refuse(name, texts::specialEntry);
    }
    // Never more than was announced, however much the archive holds.
    const bool newFile = type == AE_IFREG && !hardlink;
    const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if (entries_ == manifest_.entries) return exceeds(texts::moreEntries, manifest_.entries);
    if (newFile && size > manifest_.totalBytes - bytes_) return exceeds(texts::moreBytes, manifest_.totalBytes);
    const mode_t perm = archive_entry_perm(entry) & 0777 & ~mask_;
    timespec times[2];
    timesOf(entry, times);
    const bool isFolder = type == AE_IFDIR && !hardlink;
    const std::uint64_t before = bytes_;
    // Where it begins (after what came before it) and where its content does.
    journalEntry made{journal_.next,     kindOf(type, hardlink), newFile ? size : 0, perm, {times[0], times[1]}, {},
                      announced_.at(top)};
    if (newFile)
        journal_.cut = journalCut{made,
                                  name,
                                  readerStart_ + static_cast<std::uint64_t>(archive_filter_bytes(reader, 0)),
                                  0,
                                  static_cast<uid_t>(archive_entry_uid(entry)),
                                  static_cast<gid_t>(archive_entry_gid(entry)),
                                  archive_entry_sparse_count(entry) == 0};
    stagedFile file;
    const bool byHand = newFile && createdByHand(entry, file, name, perm);
    // A small file is written on while the next entries come: its id, once it is.
    const bool handed = byHand && writers_.threaded() && size <= fileWriters::maxFileBytes;
    if (handed ? !handOver(reader, entry, file, name, times)
        : byHand ? !writeByHand(reader, entry, file, name, times)
                 : !writeThroughDisk(reader, disk, entry, name, isFolder ? S_IRWXU : perm))
        return false;
    if (newFile) bytes_ = before + size;
    if (isFolder && !folders_.note(withoutSlash(name), perm, times))
        return localFailure(texts::writeOutput, name, errno);
    if (byHand && !handed) files_.insert(file.id());
    else if (newFile && !byHand) noteFile(name);
    ++entries_;
    counts_.add(type == AE_IFDIR ? entryKind::folder : type == AE_IFLNK ? entryKind::symlink : entryKind::file);
    topLevel_.insert(top);
    made.id = handed ? fileId{} : byHand ? file.id() : madeId(name);
    journal_.done.push_back(made);
    journal_.cut.reset();
    journal_.next = readerStart_ + static_cast<std::uint64_t>(archive_filter_bytes(reader, 0));
    return true;
}

// Whether the new file entry announces is one the extractor makes itself,
// and made: a file without holes that it can create new where named.
bool archiveExtractor::createdByHand(archive_entry* entry, stagedFile& file, const std::string& name, mode_t perm) {
    if (archive_entry_sparse_count(entry) != 0 || !createsByHand_) return false;
    if (file.create(name, perm, umask_)) return true;
    // The files waiting to be written hold descriptors: with none left, the
    // file is created once they are written and closed.
    if ((errno == EMFILE || errno == ENFILE) && writers_.threaded() && settleFiles() && file.create(name, perm, umask_))
        return true;
    // A system without openat2 (an old kernel, a filter that hides it) has
    // every file made by the disk writer.
    if (errno == ENOSYS) createsByHand_ = false;
    return false;
}

// A regular file without holes, which the extractor writes itself: one
// open, the writes, its times, a stat for what it is, and its close.
bool archiveExtractor::writeByHand(archive* reader, archive_entry* entry, stagedFile& file, const std::string& name,
                                   const timespec (&times)[2]) {
    const auto put = [&](const void* block, std::size_t length, la_int64_t offset) {
        return file.write(block, length, offset) || localFailure(texts::writeOutput, name, errno);
    };
    if (!copyContent(reader, name, put)) return false;
    const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    if (!file.finish(size, times, options_.restoreOwners, static_cast<uid_t>(archive_entry_uid(entry)),
                     static_cast<gid_t>(archive_entry_gid(entry))))
        return localFailure(texts::writeOutput, name, errno);
    return true;
}

// A small file without holes, as writeByHand writes it, but for its content,
// which is gathered here and written with the rest by the file writers.
bool archiveExtractor::handOver(archive* reader, archive_entry* entry, stagedFile& file, const std::string& name,
                                const timespec (&times)[2]) {
    fileWriters::file f{.staged = std::move(file),
                        .name = name,
                        .bytes = {},
                        .size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)),
                        .times = {times[0], times[1]},
                        .withOwners = options_.restoreOwners,
                        .uid = static_cast<uid_t>(archive_entry_uid(entry)),
                        .gid = static_cast<gid_t>(archive_entry_gid(entry)),
                        .tag = journal_.done.size()};
    f.bytes.reserve(f.size);
    // Its bytes reach the file only once it is written: a checkpoint before
    // then has it made again.
    if (journal_.cut) journal_.cut->resumable = false;
    const auto put = [&](const void* block, std::size_t length, la_int64_t offset) {
        const std::size_t end = static_cast<std::size_t>(offset) + length;
        if (end > f.bytes.size()) f.bytes.resize(end);
        std::memcpy(f.bytes.data() + offset, block, length);
        return true;
    };
    if (!copyContent(reader, name, put)) return false;
    if (writers_.add(std::move(f))) return true;
    return localFailure(texts::writeOutput, writers_.failure().name, writers_.failure().err);
}

bool archiveExtractor::settleFiles() {
    std::vector<fileWriters::written> done;
    const bool settled = writers_.settle(done);
    for (const fileWriters::written& w : done) {
        journal_.done[w.tag].id = w.id;
        files_.insert(w.id);
    }
    return settled || localFailure(texts::writeOutput, writers_.failure().name, writers_.failure().err);
}

// Any other entry, through libarchive's disk writer, with perm as its bits.
bool archiveExtractor::writeThroughDisk(archive* reader, archive* disk, archive_entry* entry, const std::string& name,
                                        mode_t perm) {
    archive_entry_set_perm(entry, perm);
    const bool isFolder = archive_entry_filetype(entry) == AE_IFDIR && !archive_entry_hardlink(entry);
    if (archive_write_disk_set_options(disk, isFolder ? (flags_ & ~givenLaterToFolders) : flags_) != ARCHIVE_OK ||
        archive_write_header(disk, entry) != ARCHIVE_OK)
        return writeFailed(name, disk);
    const auto put = [&](const void* block, std::size_t length, la_int64_t offset) {
        return archive_write_data_block(disk, block, length, offset) == ARCHIVE_OK || writeFailed(name, disk);
    };
    if (!copyContent(reader, name, put)) return false;
    return archive_write_finish_entry(disk) == ARCHIVE_OK || writeFailed(name, disk);
}

// Hands an entry's blocks to put. A file's bytes count as far as its blocks
// reach: the holes of a file sent with holes count as sent.
bool archiveExtractor::copyContent(archive* reader, const std::string& name, const blockSink& put) {
    const void* block = nullptr;
    std::size_t length = 0;
    la_int64_t offset = 0;
    const std::uint64_t before = bytes_;
    int r;
    while ((r = archive_read_data_block(reader, &block, &length, &offset)) == ARCHIVE_OK) {
        if (!put(block, length, offset)) return false;
        bytes_ = before + static_cast<std::uint64_t>(offset) + length;
        if (journal_.cut) journal_.cut->written = static_cast<std::uint64_t>(offset) + length;
        options_.progress(name, bytes_);
    }
    return r == ARCHIVE_EOF || damaged(reader);
}

// Keeps the file just made for the hard links that may follow, and sets its
// bytes going to the disk now, while the next ones arrive, so that the sync
// at the end has little left to wait for.
void archiveExtractor::noteFile(const std::string& name) {
    const int fd = ::openat(AT_FDCWD, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0) {  // a file this user may not read
        if (::fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) files_.insert(idOf(st));
        return;
    }
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        files_.insert(idOf(st));
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    ::close(fd);
}

// Whether name, in the staging folder, is a regular file this run made.
bool archiveExtractor::isExtractedFile(const char* name) const {
    struct stat st {};
    return ::fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && files_.contains(idOf(st));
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

bool archiveExtractor::commit(const std::vector<std::string>& replaceable) {
    return commitBy([&](bool& clashed) {
        return moveIntoPlace(staging_.fd(), dirFd_, manifest_.names, replaceable, error_, clashed);
    });
}

bool archiveExtractor::commitUnderFreeNames() {
    return commitBy(
        [&](bool& clashed) { return moveUnderFreeNames(staging_.fd(), dirFd_, manifest_.names, error_, clashed); });
}

bool archiveExtractor::commitBy(const std::function<bool(bool& clashed)>& move) {
    if (!extracted_) return (error_ = texts::fill(texts::internalError, "commit before a whole archive")), false;
    if (!staging_.inPlace()) return stagingMoved();
    bool clashed = false, moved = false;
    {
        // Midway, the staging folder holds what the names moved so far
        // replaced and the names still to move: a signal then would leave a
        // mix of old names and new, and lose the old ones.
        stagingSignalsHeld held;
        moved = move(clashed);
    }
    if (!moved) {
        localFault_ = !clashed;
        return false;
    }
    extracted_ = false;
    abort();  // what was replaced
    // The names in their new folder reach the disk before anything says they are stored.
    if (::fsync(dirFd_) != 0) return localFailure(texts::writeOutput, dir_, errno);
    return true;
}

void archiveExtractor::abort() {
    settleFiles();
    staging_.remove();
}

bool archiveExtractor::refuse(const std::string& name, const std::string& why) {
    error_ = texts::fill(texts::archiveRefused, shownName(name), why);
    return false;
}

bool archiveExtractor::localFailure(const char* format, const std::string& name, int err) {
    localFault_ = true;
    error_ = texts::fill(format, shownName(name), sysMessage(err));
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
    case ENOMEM: return localFailure(texts::writeOutput, name, err);
    default: return refuse(name, libraryError(disk, staging_.name()));
    }
}

bool archiveExtractor::exceeds(const char* format, std::uint64_t announced) {
    error_ = texts::fill(texts::archiveUnlike, texts::fill(format, std::to_string(announced)));
    return false;
}

bool archiveExtractor::stagingMoved() {
    localFault_ = true;
    error_ = texts::fill(texts::stagingMoved, shownName(pathIn(dir_, journal_.stagingName)));
    return false;
}

bool archiveExtractor::damaged(archive* a) {
    error_ = texts::fill(texts::archiveDamaged, libraryError(a, staging_.name()));
    return false;
}

}  // namespace plix::client
