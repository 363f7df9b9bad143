// What the fuzz targets use to stop on a broken invariant: the message and the
// offending values go to standard error, then abort() lets libFuzzer save the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzzcheck {

// The bytes of s, printable ASCII as it is and everything else as \xHH.
inline std::string show(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b < 0x7F && b != '"' && b != '\\') {
            out.push_back(c);
        } else {
            out += "\\x";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 0xF]);
        }
    }
    return out + "\"";
}

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
    std::fprintf(stderr, "\n*** invariant broken: %.*s\n", static_cast<int>(what.size()), what.data());
    if (!detail.empty()) std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void require(bool holds, std::string_view what) {
    if (!holds) fail(what);
}

// detail() gives the text shown with a broken invariant; it runs only then.
template <class Detail>
void require(bool holds, std::string_view what, const Detail& detail) {
    if (!holds) fail(what, detail());
}

}  // namespace fuzzcheck
