/*
 * Checks the client's small text functions without a socket or a process. Hellos go out as one
 * line of JSON and notices come back through a parser that yields nothing for a malformed line;
 * relay addresses are split into host and port, foreign text is made printable, and pairing codes
 * are drawn at random. The progress line is a pure function of bytes, total, seconds and width, so
 * its figures can be checked exactly. The tests share no state and can run in any order.
 */
#include "progress.hpp"
#include "relay_link.hpp"

#include <gtest/gtest.h>

#include <set>

namespace plix::test {
namespace {

using namespace plix::client;

TEST(RelayLink, HelloEscapesTheDeviceId) {
    EXPECT_EQ(encodeHello("sender", "123456", "a\"b\\c\td\x01ü/<"),
              "{\"role\":\"sender\",\"code\":\"123456\",\"device_id\":\"a\\\"b\\\\c\\u0009d\\u0001ü/<\"}\n");
}

// Member order, blanks and unknown members do not matter, but trailing text does. In the third row
// the surrogate pair d83d de00 becomes one four-byte character, and the lone d800 becomes U+FFFD,
// the bytes EF BF BD.
TEST(RelayLink, NoticesAreRead) {
    struct caseRow {
        std::string line;
        std::optional<notice> expected;
    } cases[] = {
        {R"({"type":"paired","code":"123456","peer_device_id":"phone"})", notice{true, "phone"}},
        {R"({"type":"paired","code":"123456","peer_device_id":""})", notice{true, ""}},
        {R"({"type":"paired","code":"1","peer_device_id":"a\u003cb\"\\\/\t\ud83d\ude00\ud800x"})",
         notice{true, "a<b\"\\/\t\xF0\x9F\x98\x80\xEF\xBF\xBDx"}},
        {R"( { "type" : "error" , "message" : "sender already joined code 123456" } )",
         notice{false, "sender already joined code 123456"}},
        {R"({"message":"m","type":"error","extra":null})", notice{false, "m"}},
        {"", std::nullopt},
        {"hello", std::nullopt},
        {R"({"type":"other","message":"m"})", std::nullopt},
        {R"({"type":"paired","peer_device_id":"x")", std::nullopt},
        {R"({"type":"paired","peer_device_id":1})", std::nullopt},
        {R"({"type":"paired","peer_device_id":"\q"})", std::nullopt},
        {R"({"type":"paired","peer_device_id":"x"} x)", std::nullopt},
        {"{\"type\":\"paired\",\"peer_device_id\":\"a\x01\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto got = parseNotice(c.line);
        // Once both agree on having a value, the check of got alone also covers the reads through
        // expected below.
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        if (!got) continue;
        EXPECT_EQ(got->paired, c.expected->paired);
        EXPECT_EQ(got->text, c.expected->text);
    }
}

// An IPv6 host needs brackets, since in "::1" no colon can be told to be the one before the port.
// The brackets are dropped from the host, and the port may be a service name.
TEST(RelayLink, RelayAddresses) {
    struct caseRow {
        const char* text;
        const char* host;  // null: refused
        const char* port;
    } cases[] = {
        {"localhost:11883", "localhost", "11883"},
        {"[::1]:11883", "::1", "11883"},
        {"[fe80::1%eth0]:1", "fe80::1%eth0", "1"},
        {"10.0.0.1:http", "10.0.0.1", "http"},
        {"::1", nullptr, nullptr},
        {"localhost", nullptr, nullptr},
        {":11883", nullptr, nullptr},
        {"host:", nullptr, nullptr},
        {"[::1]", nullptr, nullptr},
        {"[::1]11883", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parseRelayAddress(c.text);
        ASSERT_EQ(got.has_value(), c.host != nullptr);
        if (!got) continue;
        EXPECT_EQ(got->host, c.host);
        EXPECT_EQ(got->port, c.port);
    }
}

TEST(RelayLink, PrintableKeepsTerminalControlOut) {
    EXPECT_EQ(printable("laptop ü 😀"), "laptop ü 😀");
    EXPECT_EQ(printable("a\tb\x1b[2J\x7f"), "a\\x09b\\x1b[2J\\x7f");
    // The literal is split because a \x escape takes in all hex digits that follow; unsplit, the 3
    // and the 1 would join the 9b.
    EXPECT_EQ(printable("\xc2\x9b" "31m"), "\\xc2\\x9b31m");  // C1 control sequence introducer
    EXPECT_EQ(printable("\xff\xc3"), "\\xff\\xc3");           // not UTF-8
}

// If digits are drawn evenly, the chance that a given one is missing from a position after 2000
// draws is 0.9 to the power of 2000, so a failure points to a real bias. The first position must
// show a 0 as well.
TEST(RelayLink, RandomCodesAreSixDigitsEachDigitUsed) {
    std::set<char> seen[6];
    for (int i = 0; i < 2000; ++i) {
        auto code = randomCode();
        ASSERT_TRUE(code && isPairingCode(*code)) << code.value_or("(none)");
        for (int k = 0; k < 6; ++k) seen[k].insert((*code)[k]);
    }
    for (const auto& digits : seen) EXPECT_EQ(digits.size(), 10u);
}

TEST(Progress, LineShowsWhatIsKnownWithinTheWidth) {
    // 512 MiB in 2 s is 256 MiB/s, and the 512 MiB still to come take another 2 s at that rate,
    // hence 50% and ETA 0:02.
    std::string known = progressLine(512 * 1024 * 1024ull, 1024 * 1024 * 1024ull, 2.0, 100);
    EXPECT_EQ(known.substr(0, 5), " 50% ");
    EXPECT_NE(known.find("512 MiB / 1.00 GiB  256 MiB/s  ETA 0:02"), std::string::npos) << known;
    EXPECT_NE(known.find("[####"), std::string::npos) << known;
    EXPECT_LE(progressLine(1, 1ull << 40, 1.0, 30).size(), 30u);

    // Without a total there is no percentage, bar or time left, only the amount and the rate: 1536
    // / 1024 = 1.50.
    EXPECT_EQ(progressLine(1536, std::nullopt, 1.0, 80), "1.50 KiB  1.50 KiB/s");
    // Nothing moved in no time gives no rate to divide by, so the time left has to be a
    // placeholder.
    EXPECT_NE(progressLine(0, 100, 0.0, 80).find("ETA --:--"), std::string::npos);
}

}  // namespace
}  // namespace plix::test
