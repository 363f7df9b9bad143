/*
 * Turns an extraction's progress into bytes and back. encodeJournal appends the fields through
 * writer and ends with a check over all that precedes it; decodeJournal verifies that check first,
 * then reads the fields through reader in the same order and tests how they fit together. The two
 * must change in step, since no field carries a tag. Input that breaks a rule gives nullopt, not a
 * partial journal.
 */
#include "archive/extract_journal.hpp"

#include "archive/archive_manifest.hpp"

#include <climits>

namespace plix::client {
namespace {

constexpr std::string_view magic = "plix-journal";
// decodeJournal accepts this value alone, so a changed field layout needs a new one.
constexpr char version = 0x01;

class writer {
public:
    void number(std::uint64_t n, int bytes = 8) {
        // Highest byte first: 258 in 2 bytes is 01 02. Bits above the given width are dropped.
        for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
    }
    void text(std::string_view s) {
        number(s.size(), 4);
        out += s;
    }
    void entry(const journalEntry& e) {
        number(e.offset);
        number(static_cast<std::uint8_t>(e.type), 1);
        number(e.size);
        number(e.perm, 4);
        for (const timespec& t : e.times) {
            // A time before 1970 is negative and wraps here; the reader's cast through int64_t
            // brings it back.
            number(static_cast<std::uint64_t>(t.tv_sec));
            number(static_cast<std::uint64_t>(t.tv_nsec));
        }
        number(e.id.dev);
        number(e.id.ino);
        number(e.top, 4);
    }
    std::string out;
};

class reader {
public:
    explicit reader(std::string_view in) : in_(in) {}
    bool number(std::uint64_t& n, std::size_t bytes = 8) {
        if (in_.size() < bytes) return false;
        n = 0;
        for (std::size_t i = 0; i < bytes; ++i) n = n << 8 | static_cast<unsigned char>(in_[i]);
        in_.remove_prefix(bytes);
        return true;
    }
    template <typename T>
    bool small(T& value, std::size_t bytes) {
        std::uint64_t n = 0;
        if (!number(n, bytes)) return false;
        value = static_cast<T>(n);
        return true;
    }
    bool text(std::string& s, std::size_t most) {
        std::uint64_t n = 0;
        // The length is held against the bytes left before s is filled. On failure it is already
        // consumed, so the read cannot be retried.
        if (!number(n, 4) || n > most || n > in_.size()) return false;
        s.assign(in_.substr(0, n));
        in_.remove_prefix(n);
        return true;
    }
    bool entry(journalEntry& e) {
        std::uint8_t type = 0;
        if (!number(e.offset) || !small(type, 1) || type > 3 || !number(e.size) || !small(e.perm, 4) || e.perm > 07777)
            return false;
        e.type = static_cast<journalEntry::kind>(type);
        for (timespec& t : e.times) {
            std::uint64_t sec = 0, nsec = 0;
            // UTIME_OMIT lies outside the nanosecond range but is valid for utimensat, where it
            // leaves a time unchanged.
            if (!number(sec) || !number(nsec) || (nsec > 999999999 && nsec != UTIME_OMIT)) return false;
            t = {static_cast<time_t>(static_cast<std::int64_t>(sec)), static_cast<long>(nsec)};
        }
        return small(e.id.dev, 8) && small(e.id.ino, 8) && small(e.top, 4);
    }
    bool expect(std::string_view bytes) {
        if (!in_.starts_with(bytes)) return false;
        in_.remove_prefix(bytes.size());
        return true;
    }
    std::size_t left() const { return in_.size(); }

private:
    std::string_view in_;
};

// A check of the journal's bytes against damage on disk (not against a
// forger, who could write the journal and its check alike): 64-bit FNV-1a.
std::uint64_t checkOf(std::string_view bytes) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
    return hash;
}

constexpr std::size_t checkSize = 8;

}  // namespace

std::uint64_t extractJournal::durableOffset() const {
    // Goes on inside the cut file if some of its content can be kept, else from next. With next
    // 1024, dataOffset 2048 and written 300 that is 2348; with written 0 it is 1024.
    return cut && cut->resumable && cut->written > 0 ? cut->dataOffset + cut->written : next;
}

std::string encodeJournal(const extractJournal& j) {
    writer w;
    w.out += magic;
    w.out += version;
    w.text(j.stagingName);
    w.number(j.stagingId.dev);
    w.number(j.stagingId.ino);
    w.text(j.manifest);
    w.number(j.next);
    w.number(j.cut ? 1 : 0, 1);
    if (j.cut) {
        w.entry(j.cut->entry);
        w.text(j.cut->name);
        w.number(j.cut->dataOffset);
        w.number(j.cut->written);
        w.number(j.cut->uid, 4);
        w.number(j.cut->gid, 4);
        w.number(j.cut->resumable ? 1 : 0, 1);
    }
    w.number(j.done.size());
    for (const journalEntry& e : j.done) w.entry(e);
    // The check is computed before its own bytes are appended, so it covers everything from magic
    // to the last entry.
    w.number(checkOf(w.out));
    return w.out;
}

std::optional<extractJournal> decodeJournal(std::string_view bytes) {
    if (bytes.size() < checkSize) return std::nullopt;
    std::uint64_t check = 0;
    if (!reader(bytes.substr(bytes.size() - checkSize)).number(check)) return std::nullopt;
    bytes.remove_suffix(checkSize);
    if (check != checkOf(bytes)) return std::nullopt;
    reader r(bytes);
    extractJournal j;
    std::uint64_t dev = 0, ino = 0, count = 0;
    std::uint8_t hasCut = 0;
    if (!r.expect(magic) || !r.expect(std::string_view(&version, 1)) || !r.text(j.stagingName, 64) || !r.number(dev) ||
        !r.number(ino) || !r.text(j.manifest, 1 << 26) || !r.number(j.next) || !r.small(hasCut, 1) || hasCut > 1)
        return std::nullopt;
    j.stagingId = {static_cast<dev_t>(dev), static_cast<ino_t>(ino)};
    if (hasCut) {
        journalCut c;
        std::uint8_t resumable = 0;
        if (!r.entry(c.entry) || !r.text(c.name, PATH_MAX) || !r.number(c.dataOffset) || !r.number(c.written) ||
            !r.small(c.uid, 4) || !r.small(c.gid, 4) || !r.small(resumable, 1) || resumable > 1)
            return std::nullopt;
        c.resumable = resumable == 1;
        // It begins where the entries on disk end, its content after its header, and no more of it is on disk than it
        // holds.
        if (c.entry.offset != j.next || c.dataOffset <= c.entry.offset || c.written > c.entry.size ||
            c.entry.type != journalEntry::kind::file || c.dataOffset > UINT64_MAX - c.entry.size - 512)
            return std::nullopt;
        j.cut = std::move(c);
    }
    // Every entry takes a header's 512 bytes at least.
    if (!r.number(count) || count > r.left() / 8) return std::nullopt;
    // The bound above ties count to the bytes left, so that a huge count is refused before memory
    // is taken for it: 410 bytes allow 51 at most.
    j.done.resize(count);
    std::uint64_t after = 0;
    for (journalEntry& e : j.done) {
        if (!r.entry(e) || e.offset < after || e.offset > UINT64_MAX - 512) return std::nullopt;
        // Each entry must start at least 512 bytes after the one before: 0 then 512 passes, 0 then
        // 100 does not. The limit on offset keeps this sum from wrapping.
        after = e.offset + 512;
    }
    // Leftover bytes are refused, and next cannot lie within 512 bytes of the last entry's start.
    // The manifest is decoded only to see that it can be; j keeps its bytes.
    if (r.left() != 0 || j.next < after || !decodeManifest(j.manifest)) return std::nullopt;
    return j;
}

}  // namespace plix::client
