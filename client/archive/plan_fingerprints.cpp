#include "archive/plan_fingerprints.hpp"

#include <cstdint>

namespace plix::client {
namespace {

void putNumber(std::string& out, std::uint64_t n) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
}

void putText(std::string& out, const std::string& text) {
    putNumber(out, text.size());
    out += text;
}

// One entry's fingerprint: its length, then its fields.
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
    std::string out;
    putText(out, fields);
    return out;
}

}  // namespace

std::string fingerprintsOf(const archivePlan& plan) {
    std::string out;
    for (const planEntry& entry : plan.entries) out += fingerprintOf(entry);
    return out;
}

std::size_t firstChangedEntry(const archivePlan& plan, std::string_view kept) {
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
        const std::string now = fingerprintOf(plan.entries[i]);
        if (!kept.starts_with(now)) return i;
        kept.remove_prefix(now.size());
    }
    return plan.entries.size();
}

}  // namespace plix::client
