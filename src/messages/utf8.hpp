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

// Appends cp as UTF-8.
void append(std::string& out, char32_t cp);

}  // namespace plix::utf8
