/*
 * Checks how system error numbers become messages that start in lower case. The expected wording
 * is that of the GNU C library.
 */
#include "messages/sys_message.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace plix {
namespace {

TEST(SysMessage, TheSystemsMessageInLowerCase) {
    EXPECT_EQ(sysMessage(EADDRINUSE), "address already in use");
    EXPECT_EQ(sysMessage(ECONNREFUSED), "connection refused");
    EXPECT_EQ(sysMessage(ENOENT), "no such file or directory");
    EXPECT_EQ(sysMessage(ETIMEDOUT), "connection timed out");
    // Numbers without a message of their own still show the number, negative ones included.
    EXPECT_EQ(sysMessage(99999), "unknown error 99999");
    EXPECT_EQ(sysMessage(-1), "unknown error -1");
}

TEST(LowerFirst, OnlyAnAsciiCapitalFirstLetter) {
    // The characters @ and [ sit just below A and just above Z in ASCII, so they pin both ends of
    // the range.
    const struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"Connection refused", "connection refused"},
        {"TLS Error", "tLS Error"},
        {"A", "a"},
        {"Z", "z"},
        {"already lower", "already lower"},
        {"@", "@"},
        {"[x]", "[x]"},
        {"1 Error", "1 Error"},
        {"\xC3\x89tat", "\xC3\x89tat"},  // a non-ASCII capital stays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(lowerFirst(c.in), c.out);
    }
}

}  // namespace
}  // namespace plix
