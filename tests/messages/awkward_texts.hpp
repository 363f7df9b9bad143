// Texts that are hard to carry in a JSON string, for the writers' round trips
// through the readers.
#pragma once

#include <string>
#include <vector>

namespace plix {

struct awkwardText {
    std::string text;
    std::string readBack;  // what a reader gives back: U+FFFD for each byte that is not UTF-8
};

inline std::vector<awkwardText> awkwardTexts() {
    using namespace std::string_literals;
    const std::string fffd = "\xEF\xBF\xBD";
    std::string controls;
    for (char c = 0; c < 0x20; ++c) controls += c;
    controls += '\x7F';
    std::vector<awkwardText> out = {
        {"", ""},
        {"phone", "phone"},
        {R"(say "hi" \ bye \\" \)", R"(say "hi" \ bye \\" \)"},
        {R"(\u0041\n\"\/)", R"(\u0041\n\"\/)"},  // escapes as plain text
        {R"(x","type":"error","message":"y)", R"(x","type":"error","message":"y)"},
        {R"(}{"code":null)", R"(}{"code":null)"},
        {controls, controls},
        {"a\0b"s, "a\0b"s},
        {"<a href='/x'>&amp;</a>", "<a href='/x'>&amp;</a>"},
        {"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"},
        {"\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF" + fffd + "\xF4\x8F\xBF\xBF",
         "\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF" + fffd + "\xF4\x8F\xBF\xBF"},
        {"a\xFF"
         "b",
         "a" + fffd + "b"},
        {"\x80\xBF", fffd + fffd},  // stray continuation bytes
        {"\xC0\xAF", fffd + fffd},  // overlong
        {"\xED\xA0\x80\xED\xBF\xBF", fffd + fffd + fffd + fffd + fffd + fffd},  // surrogates
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // past U+10FFFF
        {"\xE6\x97"
         "x\xF0\x9F\x98",
         fffd + fffd + "x" + fffd + fffd + fffd},  // truncated
        {"\"\xFF\\\xC3\"", "\"" + fffd + "\\" + fffd + "\""},
        {std::string(70000, '"'), std::string(70000, '"')},
    };
    return out;
}

}  // namespace plix
