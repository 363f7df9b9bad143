/*
 * Builds, writes and reads the manifest. manifestOf takes the figures from a plan, encodeManifest
 * turns them into bytes and lengthPrefixed puts their length in front; on the way back
 * manifestLength checks that length and decodeManifest rebuilds the struct. Encoding and decoding
 * share wellFormed, so both hold names and counts to one rule. clashes stands apart: it looks the
 * names up in a real folder.
 */
#include "archive/archive_manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>
#include <unordered_set>

namespace plix::client {
namespace {

constexpr unsigned char manifestVersion = 0x01;

// Keeps only the low bytes of value, so the caller must know that it fits: 300 in 2 bytes gives
// 0x01 0x2C.
void putNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

// Reads a big-endian number of the given size from the front of in.
std::optional<std::uint64_t> takeNumber(std::string_view& in, std::size_t bytes) {
    if (in.size() < bytes) return std::nullopt;
    std::uint64_t value = 0;
    // Without the cast a byte from 0x80 up could be sign-extended and spoil the higher bits.
    for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | static_cast<unsigned char>(in[i]);
    in.remove_prefix(bytes);
    return value;
}

bool wellFormed(const archiveManifest& m) {
    // Each top-level name stands for at least one entry, hence the lower bound on entries.
    if (m.names.empty() || m.names.size() > maxManifestNames || m.entries < m.names.size()) return false;
    std::unordered_set<std::string_view> seen;
    for (const std::string& name : m.names)
        if (!isTopLevelName(name) || !seen.insert(name).second) return false;
    return true;
}

}  // namespace

bool isTopLevelName(std::string_view name) {
    // The view is given its length, 2, because a plain C string would end before the NUL it has to
    // search for.
    return !name.empty() && name.size() <= maxTopLevelName && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

archiveManifest manifestOf(const archivePlan& plan) {
    return {plan.topLevelNames, plan.totalBytes, plan.entries.size()};
}

std::string encodeManifest(const archiveManifest& manifest) {
    if (!wellFormed(manifest)) throw std::invalid_argument("malformed manifest");
    std::string out(1, static_cast<char>(manifestVersion));
    putNumber(out, manifest.totalBytes, 8);
    putNumber(out, manifest.entries, 8);
    putNumber(out, manifest.names.size(), 4);
    for (const std::string& name : manifest.names) {
        putNumber(out, name.size(), 2);
        out += name;
    }
    return out;
}

std::optional<archiveManifest> decodeManifest(std::string_view in) {
    if (in.size() > maxManifestSize) return std::nullopt;
    auto version = takeNumber(in, 1);
    auto total = takeNumber(in, 8);
    auto entries = takeNumber(in, 8);
    auto count = takeNumber(in, 4);
    if (!count || *version != manifestVersion || *count == 0 || *count > maxManifestNames) return std::nullopt;
    archiveManifest m{{}, *total, *entries};
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto size = takeNumber(in, 2);
        // substr would silently cut a name short: a size of 5 with 3 bytes left must fail, not
        // give 3 bytes.
        if (!size || *size > in.size()) return std::nullopt;
        m.names.emplace_back(in.substr(0, *size));
        in.remove_prefix(*size);
    }
    if (!in.empty() || !wellFormed(m)) return std::nullopt;
    return m;
}

std::vector<std::string> clashes(int dir, const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const std::string& name : names) {
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) found.push_back(name);
    }
    return found;
}

std::string lengthPrefixed(const std::string& manifest) {
    std::string out;
    putNumber(out, manifest.size(), static_cast<int>(manifestLengthSize));
    return out + manifest;
}

std::optional<std::size_t> manifestLength(std::string_view prefix) {
    if (prefix.size() != manifestLengthSize) return std::nullopt;
    std::size_t length = 0;
    for (char c : prefix) length = length << 8 | static_cast<unsigned char>(c);
    // The fixed part is 21 bytes, so a length of 20 is refused here, while 21 passes and
    // decodeManifest then refuses its count of zero names.
    if (length < manifestFixedSize || length > maxManifestSize) return std::nullopt;
    return length;
}

}  // namespace plix::client
