/*
 * Converts between UTF-8 bytes and code points. Decoding reports a malformed sequence as invalid
 * with size 1, so a caller that advances by the size always makes progress and tries again at the
 * next byte. Backward decoding only looks for a possible start and leaves the validity check to
 * the forward decoder.
 */
#include "messages/utf8.hpp"

namespace plix::utf8 {

namespace {

constexpr bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

rune decode(std::string_view s, std::size_t pos) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    const unsigned char b0 = at(0);
    if (b0 < 0x80) return {b0, 1};

    // The lead byte fixes the length and the range allowed for the second byte,
    // which is what rules out overlongs, surrogates and code points past U+10FFFF.
    std::size_t size = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    char32_t cp = 0;
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which take one
    // byte.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        size = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        size = 3;
        cp = b0 & 0x0F;
        // E0 80 to E0 9F would encode values below U+0800, and ED A0 to ED BF the surrogates.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        size = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        // F4 90 would already be U+110000.
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {invalid, 1};
    }
    if (s.size() - pos < size) return {invalid, 1};
    const unsigned char b1 = at(1);
    if (b1 < lo || b1 > hi) return {invalid, 1};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b1 & 0x3F);
    for (std::size_t i = 2; i < size; ++i) {
        const unsigned char b = at(i);
        if (!isContinuation(b)) return {invalid, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, size};
}

rune decodeLast(std::string_view s, std::size_t end) {
    const unsigned char last = static_cast<unsigned char>(s[end - 1]);
    if (last < 0x80) return {last, 1};
    std::size_t start = end - 1;
    // A sequence has at most four bytes, so the search goes back no further, nor past the start of
    // s.
    const std::size_t limit = end >= 4 ? end - 4 : 0;
    while (start > limit && isContinuation(static_cast<unsigned char>(s[start]))) --start;
    const rune r = decode(s, start);
    // The sequence must end exactly at end. In 'A' followed by 0x80, decoding from 'A' takes one
    // byte and stops short, so the last byte is invalid.
    if (start + r.size != end) return {invalid, 1};
    return r;
}

void append(std::string& out, char32_t cp) {
    // The value `invalid` is above 0x10FFFF, so it too is written as U+FFFD.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace plix::utf8
