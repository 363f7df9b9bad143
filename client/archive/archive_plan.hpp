// Sending folders and several files: the archive library's map.
//
// The sender plans (planArchive), puts the plan's manifest before the
// archive (encodeManifest, archive_manifest.hpp) and writes the archive into
// the sealed stream as it goes (writeArchive, archive_writer.hpp). The
// receiver decodes the manifest, asks about the names that exist already
// (clashes, archive_manifest.hpp), extracts the archive from the sealed
// stream into a staging folder (archiveExtractor, archive_extractor.hpp) and
// commits it once the stream is known to be whole, or aborts it.
#pragma once

#include "store/staging_folder.hpp"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace plix::client {

enum class entryKind { file, folder, symlink };

// An archive's entries counted by kind, for the closing line.
struct entryCounts {
    std::uint64_t files = 0, folders = 0, links = 0;
    void add(entryKind kind) { ++(kind == entryKind::file ? files : kind == entryKind::folder ? folders : links); }
};

struct planEntry {
    std::string source;  // the path on this device
    std::string name;  // the path in the archive: a top-level name, then '/' and the names below it
    entryKind kind = entryKind::file;
    mode_t mode = 0;  // the permission bits, with setuid, setgid and sticky
    timespec mtime{};
    uid_t uid = 0;  // the owner's ids, which a receiver run by root may restore
    gid_t gid = 0;
    std::uint64_t size = 0;  // content bytes of a file
    std::string target;  // a symlink's target, as it is
    fileId id;  // what the source is, whatever its name
};

struct archivePlan {
    std::vector<planEntry> entries;  // in archive order: a folder before what it holds
    std::vector<std::string> topLevelNames;  // one per PATH, in order
    std::uint64_t totalBytes = 0;  // of every file's content
    std::vector<std::string> skipped;  // warnings for device files, FIFOs and sockets left out

    entryCounts counts() const;
};

// After each block of a file's content, on either side: the file's archive
// name and the content bytes of the whole archive moved so far.
using archiveProgress = std::function<void(const std::string& name, std::uint64_t bytes)>;

struct planOutcome {
    archivePlan plan;
    std::string error;  // empty on success: what to tell the user otherwise
};

// Walks every path with lstat, never following a symbolic link (but a
// trailing '/' on a path, as the system does): a folder with all it holds,
// in name order, its empty folders too. A path's top-level name is its last
// component; for a path ending in "." or "..", the last component of the
// folder it names. Refused: a path with no name ("/"), two paths with one
// top-level name, and anything that cannot be read (each file is opened once
// to know it can be). Device files, FIFOs and sockets are skipped with a
// warning: they have no content to send, and opening a FIFO would hang.
planOutcome planArchive(const std::vector<std::string>& paths);

// The name path is sent under: its last component, or for a path ending in
// "." or "..", the last component of the folder it names; empty for "/".
std::string topLevelName(const std::string& path);

}  // namespace plix::client
