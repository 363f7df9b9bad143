// ASCII character rules shared by the server and the client: digits, hex
// digits and letters compared without regard to case, never by the locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace plix::ascii {

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One or more digits and nothing else.
inline bool allDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!isDigit(c)) return false;
    return true;
}

// The value of a run of digits, stopping once it exceeds limit.
inline long digitsValue(std::string_view digits, long limit) {
    long v = 0;
    for (char c : digits) {
        v = v * 10 + (c - '0');
        if (v > limit) return v;
    }
    return v;
}

inline constexpr char hexDigits[] = "0123456789abcdef";

// The value of a hex digit of either case, or -1 for any other character.
inline int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace plix::ascii
