/*
 * Turns each plan entry into a fixed-size digest and finds where a plan departs from digests kept
 * earlier. Both directions go through fingerprintOf(), so a change to its fields, their order or
 * their encoding makes kept fingerprints stop matching.
 */
#include "archive/plan_fingerprints.hpp"

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>

namespace plix::client {
namespace {

// Eight bytes, highest first, whatever the machine's byte order: 258 gives six zero bytes, then 1
// and 2.
void putNumber(std::string& out, std::uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}

// The length in front keeps a text's end from running into the field after it.
void putText(std::string& out, const std::string& text) {
    putNumber(out, text.size());
    out += text;
}

// One entry's fingerprint: the digest of its fields.
std::string fingerprintOf(const planEntry& entry) {
    std::string fields;
    putText(fields, entry.name);
    putNumber(fields, static_cast<std::uint64_t>(entry.kind));
    putNumber(fields, entry.mode);
    putNumber(fields, entry.uid);
    putNumber(fields, entry.gid);
    putNumber(fields, static_cast<std::uint64_t>(entry.mtime.tv_sec));
    putNumber(fields, static_cast<std::uint64_t>(entry.mtime.tv_nsec));
    putNumber(fields, entry.size);
    putText(fields, entry.target);
    putNumber(fields, entry.id.dev);
    putNumber(fields, entry.id.ino);
    return digestOf(fields).substr(0, fingerprintSize);
}

}  // namespace

std::string digestOf(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 failed");
    return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string fingerprintsOf(const archivePlan& plan) {
    std::string out;
    out.reserve(plan.entries.size() * fingerprintSize);
    for (const planEntry& entry : plan.entries) out += fingerprintOf(entry);
    return out;
}

std::size_t firstChangedEntry(const archivePlan& plan, std::string_view kept) {
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const std::string now = fingerprintOf(plan.entries[i]);
        // A kept string that ends early fails here too: with 40 bytes for three unchanged entries,
        // two match and the 8 bytes left give index 2.
        if (!kept.starts_with(now)) return i;
        kept.remove_prefix(now.size());
    }
    return plan.entries.size();
}

}  // namespace plix::client
