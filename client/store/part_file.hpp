// The receiver's file of a transfer that may go on after either end was
// stopped: NAME.plix-part beside NAME, and beside it the journal
// NAME.plix-part.journal, both of mode 0600. The journal says what of the
// part file is durable: the transfer's id (hex) and the offset up to which
// the part file was synced before the journal was written, each a line
// "key value". It holds no secret.
//
// The part file is synced, then the journal written whole (a temporary
// file, fsync, rename), every syncBytes or second or so, so that a restart
// takes again at most what came since. A part file opened again for the same
// transfer is cut back to its journal's offset; for any other it starts
// empty. Neither name is followed if it is a link, and neither is ever read
// back but the journal.
#pragma once

#include "store/receive_output.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace plix::client {

inline constexpr std::uint64_t syncBytes = 8 << 20;
inline constexpr auto syncPeriod = std::chrono::seconds(1);

// The suffix of the journal's temporary file (atomic_file.hpp), which its name
// must have room for.
inline constexpr std::size_t partTempSuffixBytes = 7;

std::string partOf(const std::string& path);
std::string journalOf(const std::string& part);

class partFile {
public:
    partFile() = default;
    partFile(const partFile&) = delete;
    partFile& operator=(const partFile&) = delete;
    ~partFile();  // closes it, and keeps both files

    // Opens the part file of path for transfer, shown as name in messages; a
    // folder at path stops it, as it stops any file stored there.
    bool open(const std::string& path, std::string_view transfer, const std::string& name, std::string& error);
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    const std::string& part() const { return part_; }
    // Where the stream goes on: the offset the journal had.
    std::uint64_t offset() const { return synced_; }

    // The stream has reached offset at in the file: synced and journaled
    // when enough has come since the last time. false on failure (errno set).
    bool reached(std::uint64_t at);
    // The stream starts over from its first byte: the file is emptied.
    bool startOver();
    // Renames the part file to path (commitFile) and removes the journal.
    bool commit(placing how, std::string& error, bool& clashed);
    // Where the file goes: the name chosen once committed under a free name.
    const std::string& path() const { return path_; }

private:
    bool journal(std::uint64_t offset);

    int fd_ = -1;
    std::string path_, part_, name_, transfer_;
    std::uint64_t synced_ = 0;
    std::chrono::steady_clock::time_point syncedAt_{};
};

}  // namespace plix::client
