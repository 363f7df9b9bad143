// Unpacking a received archive safely: into a staging folder inside the
// destination, committed into place only once the stream is known to be
// whole.
#pragma once

#include "archive/archive_manifest.hpp"
#include "archive/extract_journal.hpp"
#include "archive/file_writers.hpp"
#include "archive/folder_attributes.hpp"
#include "store/staging_folder.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct archive;
struct archive_entry;

namespace plix::client {

struct pullState;
class stagedFile;

// The next piece of the archive's stream, valid until the next call; empty at
// its end (and on every call after it).
using archiveSource = std::function<std::string_view()>;

struct extractOptions {
    bool restoreOwners = false;  // for root: the owners the sender gave
    archiveProgress progress = [](const std::string&, std::uint64_t) {};
    bool samePermissions = false;  // the sender's permission bits, without the umask
};

class archiveExtractor {
public:
    // Extracts into dir what manifest announced. Opens dir once: everything
    // after goes through its descriptor.
    archiveExtractor(std::string dir, archiveManifest manifest, extractOptions options = {});
    archiveExtractor(const archiveExtractor&) = delete;
    archiveExtractor& operator=(const archiveExtractor&) = delete;
    // Aborts unless committed.
    ~archiveExtractor();

    // The announced names that exist in dir already, dangling links too.
    std::vector<std::string> clashes() const;

    // Creates the staging folder (dir/.plix-XXXXXX, guarded against
    // signals) and extracts the whole archive from source into it. Refused,
    // and false: a damaged archive, an entry whose name is absolute, has an
    // empty, "." or ".." component, is too long or is no announced top-level
    // name, a device file, FIFO or socket, a hard link to anything but a file
    // extracted before it, a symbolic link whose target is absolute or leads
    // outside its top-level folder, a write through a symbolic link, more
    // entries or content bytes than announced (as soon as they come), and
    // fewer at the end. Files and folders get the sender's permission bits
    // less the umask (all of them with samePermissions), never setuid,
    // setgid and sticky, and modification times; folders that the archive
    // only implies get the umask's. Owners only as options say. Every write
    // that fails fails the extraction, and what was written is on disk
    // (synced) before it returns true. A staging folder that is moved or
    // replaced meanwhile stops it.
    bool extract(const archiveSource& source);

    // Going on with an archive cut off, in this run or a later one.
    //
    // checkpoint() syncs what the staging folder holds and gives the
    // journal of what is on disk now (extract_journal.hpp), or "" when the
    // sync fails. It may be called while extract() or resume() runs, from
    // their source between two pieces, or after they stopped.
    std::string checkpoint();
    // The staging folder's name in the destination, as the journal has it.
    const std::string& stagingName() const { return journal_.stagingName; }
    // The offset in the archive (from its first byte, after the manifest) up
    // to which the last checkpoint has everything on disk.
    std::uint64_t durableOffset() const { return durable_; }
    // For an extraction cut off by a broken stream that is to go on later:
    // a checkpoint, and the staging folder is left on disk (it is no longer
    // removed, not even on a signal). "" when the sync fails: then it is
    // removed as abort() removes it.
    std::string suspend();

    // Goes on with the extraction journal describes, in the staging folder
    // it names, which is reopened with the checks of stagingFolder::reopen:
    // another folder or a link in its place stops it, and nothing is
    // touched. source gives the archive from offset from on, which is the
    // journal's durable offset, or an earlier offset at which an entry on
    // disk (or the one cut off) begins: the sender's input changed from
    // that entry on. Whatever the staging folder holds that is not on disk
    // by the journal is removed first (with from earlier, what that entry
    // and those after it made); a file cut off in its content is cut back to
    // what the journal has of it and goes on from there. The manifest given
    // to the constructor counts, and everything extract() refuses is refused
    // as it is; a journal that is damaged or names what the manifest does
    // not announce is refused too. As extract() otherwise.
    bool resume(std::string_view journal, std::uint64_t from, const archiveSource& source);

    // Moves each top-level name from staging into dir and syncs dir, then
    // removes the staging folder. A name that exists in dir is replaced only
    // when it is one of replaceable, or with overwrite every name; any other
    // name goes only where none exists (checked again as it is moved).
    // Otherwise, or when a name cannot be moved, nothing is moved, and false.
    bool commit(const std::vector<std::string>& replaceable);
    bool commit(bool overwrite) { return commit(overwrite ? manifest_.names : std::vector<std::string>{}); }
    // As commit(), replacing nothing: a name that exists in dir goes under
    // a free name, "photos (1)" (moveUnderFreeNames).
    bool commitUnderFreeNames();

    // Removes the staging folder and everything in it.
    void abort();

    const std::string& error() const { return error_; }  // why the last call failed
    // Whether extract() or commit() failed for this system's sake (a full
    // disk, a name that cannot be moved) rather than the archive's or for a
    // name that exists.
    bool failedHere() const { return localFault_; }
    std::uint64_t contentBytes() const { return bytes_; }  // extracted so far
    const entryCounts& counts() const { return counts_; }  // the entries extracted so far, by kind

private:
    // commit() and commitUnderFreeNames(), whose move is the one they make.
    bool commitBy(const std::function<bool(bool& clashed)>& move);
    struct fileIdHash {
        std::size_t operator()(const fileId& id) const { return std::hash<ino_t>()(id.ino) ^ id.dev; }
    };

    bool refuse(const std::string& name, const std::string& why);
    bool localFailure(const char* format, const std::string& name, int err);
    bool writeFailed(const std::string& name, archive* disk);
    bool damaged(archive* a);
    bool exceeds(const char* format, std::uint64_t announced);
    bool stagingMoved();
    bool extractFrom(const archiveSource& source);
    bool extractAll(archive* reader, archive* disk);
    bool finishCut(pullState& state);
    bool writeCut(int fd, pullState& state);
    bool goBackTo(std::uint64_t from);
    bool keepOnly(std::size_t entries, bool withCut);
    bool countDone(journalEntry& entry);
    bool sweep(int dir, const std::string& prefix);
    bool journalRefused(const char* why);
    bool extractEntry(archive* reader, archive* disk, archive_entry* entry);
    using blockSink = std::function<bool(const void* block, std::size_t length, std::int64_t offset)>;
    bool createdByHand(archive_entry* entry, stagedFile& file, const std::string& name, mode_t perm);
    bool writeByHand(archive* reader, archive_entry* entry, stagedFile& file, const std::string& name,
                     const timespec (&times)[2]);
    bool writeThroughDisk(archive* reader, archive* disk, archive_entry* entry, const std::string& name, mode_t perm);
    bool handOver(archive* reader, archive_entry* entry, stagedFile& file, const std::string& name,
                  const timespec (&times)[2]);
    // Waits for the files handed over, each of which then has its id.
    bool settleFiles();
    bool copyContent(archive* reader, const std::string& name, const blockSink& put);
    void noteFile(const std::string& name);
    bool isExtractedFile(const char* name) const;
    bool matchesManifest();

    std::string dir_, base_;  // as given; its real path, for the length of names
    int dirFd_ = -1, dirError_ = 0;
    archiveManifest manifest_;
    extractOptions options_;
    mode_t umask_;  // read once: umask(2) cannot read it without setting it
    mode_t mask_;  // what the permission bits lose
    int flags_;  // libarchive's for what is no folder
    folderAttributes folders_;  // what the folders get once all is in them
    stagingFolder staging_;
    std::string error_;
    std::unordered_map<std::string, std::uint32_t> announced_;  // the manifest's names, and their places in it
    std::vector<std::string> journalNames_;  // the top-level names of the manifest the journal has
    std::unordered_map<fileId, const journalEntry*, fileIdHash> kept_;  // what a resume keeps, by what it is
    std::unordered_set<fileId, fileIdHash> files_;  // regular files this run made, for hard links
    std::unordered_set<std::string> topLevel_;  // the top-level names extracted
    std::uint64_t entries_ = 0, bytes_ = 0;
    extractJournal journal_;  // what is on disk, entry by entry
    std::uint64_t readerStart_ = 0;  // where in the archive the reader began
    std::uint64_t durable_ = 0;
    entryCounts counts_;
    bool extracted_ = false;
    bool localFault_ = false;
    bool createsByHand_ = true;  // whether stagedFile can create files here
    fileWriters writers_{fileWriters::threadsHere()};  // small files, written while the next entries come
};

}  // namespace plix::client
