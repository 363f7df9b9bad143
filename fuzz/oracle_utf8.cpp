/*
 * Decodes, checks and writes UTF-8. sequenceAt alone decides what is well formed; the backward
 * search, the validity check and the replacement of bad bytes all step through the text by the
 * size it returns. appendUtf8 goes the other way, from code point to bytes.
 */
#include "oracle_utf8.hpp"

namespace fuzzcheck {

sequence sequenceAt(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const unsigned char lead = byte(0);
    // A NUL byte gives {0, 1}, so size, not cp, tells success from failure.
    if (lead < 0x80) return {lead, 1};
    std::size_t size = 0;
    char32_t cp = 0;
    if ((lead & 0xE0) == 0xC0) {
        size = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        size = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        size = 4;
        cp = lead & 0x07;
    } else {
        return {0, 0};
    }
    // Must come before the loop, which reads the continuation bytes unchecked.
    if (s.size() - pos < size) return {0, 0};
    for (std::size_t i = 1; i < size; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    // Indexed by size. C0 AF decodes to 0x2F, below the 0x80 a two-byte sequence needs, so it is
    // refused as overlong.
    static constexpr char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < smallest[size] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
    return {cp, size};
}

sequence sequenceBefore(std::string_view s, std::size_t end) {
    for (std::size_t size = 1; size <= 4 && size <= end; ++size) {
        const sequence q = sequenceAt(s, end - size);
        // The sizes must agree, because sequenceAt sees all of s and may find a sequence that runs
        // past end.
        if (q.size == size) return q;
    }
    return {0, 0};
}

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const sequence q = sequenceAt(s, i);
        if (q.size == 0) return false;
        i += q.size;
    }
    return true;
}

std::string sanitized(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const sequence q = sequenceAt(s, i);
        if (q.size == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s, i, q.size);
            i += q.size;
        }
    }
    return out;
}

// Does not check cp: a surrogate would come out as three bytes that sequenceAt refuses. U+20AC
// becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
    const auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | (cp >> 6));
        put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | (cp >> 12));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18));
        put(0x80 | ((cp >> 12) & 0x3F));
        put(0x80 | ((cp >> 6) & 0x3F));
        put(0x80 | (cp & 0x3F));
    }
}

}  // namespace fuzzcheck
