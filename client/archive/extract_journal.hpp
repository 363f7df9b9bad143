// What a receiver keeps of an archive cut off midway, to go on with it in a
// later process: the staging folder it was unpacked into, the manifest, the
// entries that are on disk and the one cut off, with the offset in the
// archive at which each begins (offsets count from the archive's first byte,
// after the manifest).
//
// Its bytes, integers big-endian: "plix-journal", version 1 byte (0x01), the
// staging folder's name, device and inode, the manifest's bytes, the offset
// of the next header, a byte saying whether an entry was cut (then that
// entry, its name and its cut), the number of entries on disk and each of
// them, and last a check of all the bytes before it, 8 bytes. A string is
// its length, 4 bytes, then its bytes.
#pragma once

#include "store/staging_folder.hpp"

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plix::client {

// An entry as the extraction made it, known by what it made rather than by
// its name, so that what is kept does not grow with the length of names.
struct journalEntry {
    enum class kind : std::uint8_t { file, folder, symlink, hardlink };
    std::uint64_t offset = 0;  // where its header begins
    kind type = kind::file;
    std::uint64_t size = 0;  // a file's content bytes
    mode_t perm = 0;  // the bits it gets (a folder's once all is in it)
    timespec times[2] = {};  // atime, mtime as futimens takes them
    fileId id;  // what it made (for a hard link, the file it links to)
    std::uint32_t top = 0;  // its top-level name, by its place in the manifest
};

// A file cut off in its content.
struct journalCut {
    journalEntry entry;
    std::string name;  // as in the archive
    std::uint64_t dataOffset = 0;  // where its content begins
    std::uint64_t written = 0;  // the content bytes on disk
    uid_t uid = 0;  // the owners the sender gave, for a receiver that restores them
    gid_t gid = 0;
    bool resumable = false;  // whether its content can go on (a file without holes), or it is made again
};

struct extractJournal {
    std::string stagingName;
    fileId stagingId;
    std::string manifest;  // as encodeManifest gives it
    std::uint64_t next = 0;  // where the entry after the last on disk begins
    std::optional<journalCut> cut;  // begins at next
    std::vector<journalEntry> done;  // in archive order

    // The offset up to which all is on disk: where the stream goes on from.
    std::uint64_t durableOffset() const;
};

std::string encodeJournal(const extractJournal& journal);
// Nothing unless bytes are exactly one journal whose offsets rise entry by
// entry, with a manifest; its names and counts are for the extractor to
// check against the manifest it has.
std::optional<extractJournal> decodeJournal(std::string_view bytes);

}  // namespace plix::client
