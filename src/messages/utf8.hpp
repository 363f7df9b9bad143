// UTF-8 decoding by RFC 3629.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plix::utf8 {

inline constexpr char32_t invalid = 0xFFFFFFFF;

struct rune {
    char32_t cp;  // the code point, or `invalid`
    std::size_t size;  // bytes taken: the sequence's length, or 1 for an invalid byte
};

// Decodes the sequence that begins s[pos] (pos < s.size()).
rune decode(std::string_view s, std::size_t pos);

// Decodes the sequence that ends just before s[end] (0 < end <= s.size()).
rune decodeLast(std::string_view s, std::size_t end);

// Whether cp is a format character that a terminal shows as nothing but that
// reorders or hides the text around it: the bidi marks, embeddings,
// overrides and isolates (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069), the zero-width ones (U+200B to U+200D, U+2060 to U+2065) and the
// byte order mark U+FEFF.
constexpr bool isInvisibleFormat(char32_t cp) {
    return cp == 0x061C || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x2069) || cp == 0xFEFF;
}

// Appends cp as UTF-8.
void append(std::string& out, char32_t cp);

}  // namespace plix::utf8
