// Unpacking a received archive safely: into a staging folder inside the
// destination, committed into place only once the stream is known to be
// whole.
#pragma once

#include "archive/archive_manifest.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

struct archive;
struct archive_entry;

namespace plix::client {

// The next piece of the archive's stream, valid until the next call; empty at
// its end (and on every call after it).
using archiveSource = std::function<std::string_view()>;

struct extractOptions {
    bool restoreOwners = false;  // for root: the owners the sender gave
    archiveProgress progress = [](const std::string&, std::uint64_t) {};
};

class archiveExtractor {
public:
    // Extracts into dir what manifest announced.
    archiveExtractor(std::string dir, archiveManifest manifest, extractOptions options = {});
    archiveExtractor(const archiveExtractor&) = delete;
    archiveExtractor& operator=(const archiveExtractor&) = delete;
    // Aborts unless committed.
    ~archiveExtractor();

    // Creates the staging folder (dir/.plix-XXXXXX, guarded against
    // signals) and extracts the whole archive from source into it. Refused,
    // and false: a damaged archive, an entry whose name is absolute, has an
    // empty, "." or ".." component, is too long or is no announced top-level
    // name, a device file, FIFO or socket, a hard link to a name that is no
    // file extracted before it, a write through a symbolic link, and an
    // archive whose entries or content bytes are not the announced ones.
    // Files and folders get the sender's permission bits, without setuid,
    // setgid and sticky, and modification times; folders that the archive
    // only implies get the umask's. Owners only as options say.
    bool extract(const archiveSource& source);

    // Moves each top-level name from staging into dir, then removes the
    // staging folder. A name that exists in dir is replaced only when
    // overwrite says so (and checked again as it is moved); otherwise, or
    // when a name cannot be moved, nothing is moved, and false.
    bool commit(bool overwrite);

    // Removes the staging folder and everything in it.
    void abort();

    const std::string& error() const { return error_; }  // why the last call failed
    // Whether extract() or commit() failed for this system's sake (a full
    // disk, a name that cannot be moved) rather than the archive's or for a
    // name that exists.
    bool failedHere() const { return localFault_; }
    const std::string& staging() const { return staging_; }  // empty until extract()
    std::uint64_t contentBytes() const { return bytes_; }  // extracted so far
    const entryCounts& counts() const { return counts_; }  // the entries extracted so far, by kind

private:
    bool refuse(const std::string& name, const std::string& why);
    bool writeFailed(const std::string& name, archive* disk);
    bool damaged(archive* a);
    bool extractAll(archive* reader, archive* disk);
    bool extractEntry(archive* reader, archive* disk, archive_entry* entry);
    bool matchesManifest();

    std::string dir_;
    archiveManifest manifest_;
    extractOptions options_;
    std::string staging_;
    std::string error_;
    std::unordered_set<std::string> announced_;  // the manifest's names
    std::unordered_set<std::string> files_;  // regular files extracted, for hard links
    std::unordered_set<std::string> topLevel_;  // the top-level names extracted
    std::uint64_t entries_ = 0, bytes_ = 0;
    entryCounts counts_;
    bool extracted_ = false;
    bool localFault_ = false;
};

}  // namespace plix::client
