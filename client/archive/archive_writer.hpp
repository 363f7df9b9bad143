// Writing a planned archive as it goes: a POSIX pax tar stream, in blocks of
// archiveBlock bytes, into a sink, with no archive on disk. Each entry has
// an extended header, which gives its name as the bytes it has here and its
// modification time to the nanosecond; a file with holes is sent as its
// data regions (GNU sparse format 1.0 within pax).
#pragma once

#include "archive/archive_plan.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace plix::client {

// The size of every piece the sink is given but the last, which may be shorter.
inline constexpr std::size_t archiveBlock = 65536;

// Takes the next piece of the archive; false when the stream cannot take it.
using archiveSink = std::function<bool(std::string_view)>;

struct archiveWriteOutcome {
    enum class fault {
        none,
        input,  // a file could not be read, or changed size while it was sent
        sink,  // the sink refused a piece
    };
    fault failed = fault::none;
    std::string error;  // what to tell the user on an input fault; the sink's owner knows its own
};

// Writes every entry of plan, reading each file once, in blocks. On a fault
// the archive is left unfinished (no end of archive is written), so that it
// cannot pass for a whole one; the caller ends its stream as failed.
//
// The archive's bytes are a function of the plan and the files' contents
// alone, so that a stream cut off can go on: with from, the sink gets the
// same bytes as without it less the first from (offsets count from the
// archive's first byte, after the manifest), in pieces of archiveBlock from
// there. The file data before from is not read, only its files' sizes and
// holes looked at; progress counts it as sent.
archiveWriteOutcome writeArchive(const archivePlan& plan, const archiveSink& sink, const archiveProgress& progress,
                                 std::uint64_t from = 0);

struct archiveOffsetOutcome {
    std::uint64_t offset = 0;
    archiveWriteOutcome fault;  // an input fault as writeArchive would meet it
};

// The offset in the archive at which the header of plan.entries[entryIndex]
// begins (with entries.size(), where the archive's end begins), found
// without reading any file's data: where a stream goes on from when that
// entry changed since it was first sent.
archiveOffsetOutcome archiveOffsetOf(const archivePlan& plan, std::size_t entryIndex);

}  // namespace plix::client
