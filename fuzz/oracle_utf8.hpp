// UTF-8 by RFC 3629, written apart from the server's own decoder so that the
// fuzz targets can check it: a sequence is decoded by its bit pattern first and
// refused afterwards if it is overlong, a surrogate or past U+10FFFF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fuzzcheck {

struct sequence {
    char32_t cp;
    std::size_t size;  // 0: no well-formed sequence begins here
};

// The well-formed sequence that begins at s[pos] (pos < s.size()).
sequence sequenceAt(std::string_view s, std::size_t pos);

// The well-formed sequence that ends just before s[end] (0 < end), if any.
sequence sequenceBefore(std::string_view s, std::size_t end);

bool isValidUtf8(std::string_view s);

// s with each byte that does not begin a well-formed sequence replaced by U+FFFD.
std::string sanitized(std::string_view s);

void appendUtf8(std::string& out, char32_t cp);

}  // namespace fuzzcheck
