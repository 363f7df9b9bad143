// What the sender announces before an archive, and the receiver's check of
// it against what its folder holds already.
//
// The manifest's bytes, all integers big-endian, nothing after them:
//   version  1 byte: 0x01;
//   bytes    8 bytes: the content bytes of every file in the archive;
//   entries  8 bytes: the archive's entries (files, folders, symbolic links),
//            at least as many as there are names;
//   count    4 bytes: N, the number of top-level names, 1 to maxManifestNames;
//   N names, each a length of 2 bytes (1 to 255) and that many bytes: a name
//            of one component (no '/', no NUL, neither "." nor ".."), each
//            name once.
#pragma once

#include "archive/archive_plan.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plix::client {

inline constexpr std::size_t maxManifestNames = 100000;
inline constexpr std::size_t maxTopLevelName = 255;
inline constexpr std::size_t manifestFixedSize = 1 + 8 + 8 + 4;
inline constexpr std::size_t maxManifestSize = manifestFixedSize + maxManifestNames * (2 + maxTopLevelName);
// In a stream the manifest follows its length, 4 bytes big-endian.
inline constexpr std::size_t manifestLengthSize = 4;

struct archiveManifest {
    std::vector<std::string> names;  // the top-level names, in the sender's order
    std::uint64_t totalBytes = 0;
    std::uint64_t entries = 0;
};

archiveManifest manifestOf(const archivePlan& plan);

// Throws std::invalid_argument for a manifest that decodeManifest would refuse.
std::string encodeManifest(const archiveManifest& manifest);
// Nothing unless bytes is exactly one well-formed manifest.
std::optional<archiveManifest> decodeManifest(std::string_view bytes);

// The manifest's bytes after their length, as a stream carries them.
std::string lengthPrefixed(const std::string& manifest);
// The length that prefix (manifestLengthSize bytes) gives; nothing when no
// manifest can be so long or so short.
std::optional<std::size_t> manifestLength(std::string_view prefix);

// Whether name is one component that a folder can hold: what a top-level
// name must be.
bool isTopLevelName(std::string_view name);

// The names that exist already in the folder open as dir, dangling symbolic
// links too, in the order given.
std::vector<std::string> clashes(int dir, const std::vector<std::string>& names);

}  // namespace plix::client
