/*
 * Pins the exact text that fmt() and logLineText() produce, including what happens to a spare
 * placeholder and to a message that already ends in a newline.
 */
#include "log.hpp"

#include <gtest/gtest.h>

namespace plix {
namespace {

TEST(Fmt, ReplacesEachPlaceholderInTurn) {
    EXPECT_EQ(fmt("%s joined pair %s from %s", "sender", "123456", "127.0.0.1:5000"),
              "sender joined pair 123456 from 127.0.0.1:5000");
    EXPECT_EQ(fmt("pair %s expired", std::string("%s")), "pair %s expired");  // arguments are not formats
    EXPECT_EQ(fmt("100% %s", "sure"), "100% sure");
    EXPECT_EQ(fmt("%s and %s", "one"), "one and %s");
}

TEST(LogLine, StampAndOneNewline) {
    std::tm t{};
    // Years count from 1900 and months from 0, so 126 and 0 print as 2026/01.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    EXPECT_EQ(logLineText(t, "hello"), "2026/01/02 03:04:05 hello\n");
    EXPECT_EQ(logLineText(t, "hello\n"), "2026/01/02 03:04:05 hello\n");
}

}  // namespace
}  // namespace plix
