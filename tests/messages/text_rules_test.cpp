/*
 * Checks two text rules with tables of byte strings: trimSpace strips Unicode white space from
 * both ends of UTF-8 text, and isValidCode accepts six ASCII digits and nothing else. Each row
 * goes through the function by itself with no shared state, so rows can be added or reordered
 * freely. Many rows are near misses, such as broken UTF-8 or a neighbouring character, which a
 * looser byte test would let through.
 */
#include "messages/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace plix {
namespace {

using namespace std::string_literals;

TEST(TrimSpace, RemovesUnicodeSpaceFromBothEnds) {
    const std::string spaces[] = {
        "\t",           "\n",           "\v",           "\f",           "\r",           " ",
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
    };
    for (const std::string& sp : spaces) {
        SCOPED_TRACE(sp);
        // Two spaces in front and one behind show that trimming repeats, while the space between
        // the braces must stay.
        EXPECT_EQ(trimSpace(sp + sp + "{ }" + sp), "{ }");
        EXPECT_EQ(trimSpace(sp), "");
    }
}

TEST(TrimSpace, StopsAtTheFirstOtherCharacter) {
    // Rows with a NUL need the s suffix, since a plain literal would end at the NUL when it
    // becomes a std::string.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"{}\r\n", "{}"},
        {" a b ", "a b"},
        {"\xEF\xBB\xBF{}\xEF\xBB\xBF", "\xEF\xBB\xBF{}\xEF\xBB\xBF"},  // U+FEFF
        {"\xE2\x80\x8B{}\xE2\x80\x8B", "\xE2\x80\x8B{}\xE2\x80\x8B"},  // U+200B
        {"\x1C{}\0"s, "\x1C{}\0"s},
        {" \xFF {} \xFF ", "\xFF {} \xFF"},  // an invalid byte is not space
        {"\x85{}\x85", "\x85{}\x85"},  // U+0085 only as its two-byte sequence
        {"x\xA0", "x\xA0"},
        {"\xC0\xA0{}\xC0\xA0", "\xC0\xA0{}\xC0\xA0"},  // overlong space
        {"{}\xE2\x80", "{}\xE2\x80"},  // truncated U+2028
        {"{}\x80\xE2\x80\xA8", "{}\x80"},
        {"{} \x80", "{} \x80"},  // a stray continuation byte is not part of the space
        {"{}\xC2\x85\x80", "{}\xC2\x85\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trimSpace(c.in), c.out);
    }
}

TEST(IsValidCode, ExactlySixAsciiDigits) {
    // Six bytes are not enough: "12345\0"s has that length and still fails. The characters '/' and
    // ':' sit just below '0' and just above '9' in ASCII, so they catch a range check that is off
    // by one.
    const struct {
        std::string code;
        bool valid;
    } cases[] = {
        {"123456", true},
        {"000000", true},
        {"999999", true},
        {"", false},
        {"12345", false},
        {"1234567", false},
        {"12a456", false},
        {"1234\xC3\xA9", false},  // six bytes, a two-byte letter
        {"\xD9\xA3\xD9\xA3\xD9\xA3", false},  // Arabic-Indic digits, six bytes
        {"\xEF\xBC\x91\xEF\xBC\x92", false},  // full-width digits, six bytes
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96", false},
        {" 12345", false},
        {"-12345", false},
        {"+12345", false},
        {"12345\0"s, false},
        {"12/456", false},
        {"12:456", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(isValidCode(c.code), c.valid);
    }
}

}  // namespace
}  // namespace plix
