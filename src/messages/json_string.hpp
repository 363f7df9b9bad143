// JSON strings as the control messages write and read them, and the white
// space between their tokens.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plix::json {

// Space, tab, CR and LF; nothing else separates tokens.
inline bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// How a string is written. Both forms escape '"', '\' and every control
// character below U+0020.
enum class style {
    // The relay's replies: \b \t \n \f \r in their short forms, '<', '>', '&',
    // U+2028 and U+2029 as \u escapes, and each byte that does not begin a
    // valid UTF-8 sequence as \ufffd.
    reply,
    // The client's hello: every control character as \u00XX, all other bytes
    // as they are.
    hello,
};

// Appends s as a JSON string, quotes included.
void appendString(std::string& out, std::string_view s, style form);

// The string that opens with the quote at s[pos]: the position just past its
// closing quote, or npos when it is not a valid string (a raw control
// character, an escape JSON does not know, \u without four hex digits, no
// closing quote). Raw bytes of 0x80 and above are not checked.
std::size_t stringEnd(std::string_view s, std::size_t pos);

// What unescape makes of raw bytes that are not UTF-8.
enum class badBytes { replace, keep };

// Unescapes the contents (without the quotes) of a valid string into out.
// Escaped surrogates that do not pair become U+FFFD; each raw byte that does
// not begin a valid UTF-8 sequence becomes U+FFFD (replace) or stays (keep).
void unescape(std::string_view raw, std::string& out, badBytes bad);

}  // namespace plix::json
