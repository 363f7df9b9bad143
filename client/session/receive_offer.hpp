// What the sender offers when it chooses the names that land on disk (an
// archive, or a file stored under its own name in a folder): shown before a
// byte is stored, checked against the room the destination has, and stored
// only once the receiver accepts it.
#pragma once

#include "session/transfer.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace plix::client {

struct offer {
    std::vector<std::string> names;  // the top-level names, as the sender chose them
    std::optional<std::uint64_t> entries;  // an archive's files, folders and links; none for one file
    std::optional<std::uint64_t> bytes;  // the content bytes announced, when known
};

// The free bytes of the file system that holds folder, for this user; nothing
// when it cannot be told.
std::optional<std::uint64_t> roomIn(const std::string& folder);

// Shows the offer for the folder dest (names escaped, and those that begin
// with a dot marked), refuses it when dest has too little room, and else
// asks on the terminal unless yes: nothing once accepted, otherwise the
// outcome to end the transfer with. While it asks, whileAsking runs once a
// second.
std::optional<transferOutcome> settleOffer(const offer& o, const std::string& dest, bool yes,
                                           const std::function<void()>& whileAsking);

}  // namespace plix::client
