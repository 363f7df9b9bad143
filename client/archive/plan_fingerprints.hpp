// What a sender keeps of its plan to go on with a cut archive later: each
// entry's fingerprint, a digest (SHA-256, its first fingerprintSize bytes)
// of all an entry's bytes in the archive depend on but its content (name,
// kind, permission bits, owners, modification time, size, a link's target)
// and of what its source is (device and inode). An entry whose fingerprint
// is the same is taken to be the same; from the first that is not, the
// archive is sent again. A digest keeps the state of a folder of many
// entries small: 16 bytes an entry, whatever its name.
#pragma once

#include "archive/archive_plan.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace plix::client {

inline constexpr std::size_t fingerprintSize = 16;

// The SHA-256 of bytes, as a state keeps a manifest to tell whether it
// changed.
std::string digestOf(std::string_view bytes);

// The fingerprints of every entry of plan, as one string of bytes to keep.
std::string fingerprintsOf(const archivePlan& plan);

// The index of the first entry of plan whose fingerprint is not the one kept
// (kept as fingerprintsOf gave it), plan.entries.size() when all are: the
// entry to go on from with archiveOffsetOf. Kept fingerprints that are
// damaged or cut short differ where they are.
std::size_t firstChangedEntry(const archivePlan& plan, std::string_view kept);

}  // namespace plix::client
