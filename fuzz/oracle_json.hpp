// A small recursive-descent JSON validator after RFC 8259, written apart from
// the server's reader so that the fuzz targets can compare the two. Besides the
// verdict it notes whether a string held bytes that are not UTF-8 (RFC 8259
// requires UTF-8 text; the hello reader takes such bytes as U+FFFD on purpose)
// and the members of a top-level object, keys and string values decoded.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzcheck {

inline constexpr std::size_t depthCap = 10000;

enum class kind { none, null, boolean, number, string, array, object };

struct member {
    std::string key;  // unescaped
    kind type;
    std::string value;  // unescaped, for a string value
};

struct jsonVerdict {
    bool grammatical = false;  // one JSON text by the grammar, bytes inside strings aside
    bool badUtf8 = false;  // a string (key or value, any depth) held bytes that are not UTF-8
    bool tooDeep = false;  // more than depthCap nested arrays and objects
    bool loneSurrogate = false;  // a surrogate escape that is not half of a pair
    kind top = kind::none;
    std::vector<member> members;  // of a top-level object, in order

    // What a strict RFC 8259 validator says.
    bool strictlyValid() const { return grammatical && !badUtf8; }
};

// Unescaping: a lone surrogate escape and each byte that does not begin a
// well-formed UTF-8 sequence become U+FFFD.
jsonVerdict parseJson(std::string_view text);

}  // namespace fuzzcheck
