#include "messages/messages.hpp"
#include "report/progress.hpp"
#include "session/relay_link.hpp"

#include <gtest/gtest.h>

namespace plix::test {
namespace {

using namespace plix::client;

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
    EXPECT_EQ(printable("\xc2\x9b"
                        "31m"),
              "\\xc2\\x9b31m");  // C1 control sequence introducer
    EXPECT_EQ(printable("\xff\xc3"), "\\xff\\xc3");  // not UTF-8
}

// Characters a terminal draws as nothing while they reorder or hide what
// follows: "invoice<U+202E>fdp.exe" reads as "invoiceexe.pdf" if left raw.
TEST(RelayLink, PrintableEscapesInvisibleFormatCharacters) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"invoice\u202efdp.exe", "invoice\\xe2\\x80\\xaefdp.exe"},  // right-to-left override
        {"\u061c|\u200b|\u200f|\u202a|\u2060|\u2066|\u2069|\ufeff",
         "\\xd8\\x9c|\\xe2\\x80\\x8b|\\xe2\\x80\\x8f|\\xe2\\x80\\xaa|\\xe2\\x81\\xa0|\\xe2\\x81\\xa6|\\xe2\\x81\\xa9|"
         "\\xef\\xbb\\xbf"},  // each range's ends
        {"\u200a|\u2010|\u2029|\u202f|\u206a|\ufeff\ufefe",
         "\u200a|\u2010|\u2029|\u202f|\u206a|\\xef\\xbb\\xbf\ufefe"},  // their neighbours are shown
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(RelayLink, PrintableShowsEachByteOfWhatIsNotACharacter) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"\xc2\xa0|\xc2\x9f", "\xc2\xa0|\\xc2\\x9f"},  // U+00A0 is shown, U+009F is not
        {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},  // U+10FFFF
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xc0\xaf|\xe0\x80\xaf", "\\xc0\\xaf|\\xe0\\x80\\xaf"},  // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
        {"\xe6\x97|\xf0\x9f\x98", "\\xe6\\x97|\\xf0\\x9f\\x98"},  // truncated
        {"\x80\xe6\x97\xa5", "\\x80\xe6\x97\xa5"},  // a stray continuation byte
        {"\xe6\x97\x1b", "\\xe6\\x97\\x1b"},  // cut short by a control character
    };
    for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(Progress, LineShowsWhatIsKnownWithinTheWidth) {
    std::string known = progressLine(512 * 1024 * 1024ull, 1024 * 1024 * 1024ull, 2.0, 100);
    EXPECT_EQ(known.substr(0, 5), " 50% ");
    EXPECT_NE(known.find("512 MiB / 1.00 GiB  256 MiB/s  ETA 0:02"), std::string::npos) << known;
    EXPECT_NE(known.find("[####"), std::string::npos) << known;
    EXPECT_LE(progressLine(1, 1ull << 40, 1.0, 30).size(), 30u);

    EXPECT_EQ(progressLine(1536, std::nullopt, 1.0, 80), "1.50 KiB  1.50 KiB/s");
    EXPECT_NE(progressLine(0, 100, 0.0, 80).find("ETA --:--"), std::string::npos);
}

TEST(Progress, NameLosesItsFrontFirstAndGoesWhenThereIsNoRoom) {
    const std::string name = "photos/2024/summer/\xc3\xa9t\xc3\xa9_0001.jpg";  // 29 characters, 31 bytes
    struct {
        std::optional<std::uint64_t> total;
        std::size_t width;
        const char* expect;
    } cases[] = {
        {std::nullopt, 80, "photos/2024/summer/\xc3\xa9t\xc3\xa9_0001.jpg  1.50 KiB  1.50 KiB/s"},
        {std::nullopt, 40, "...er/\xc3\xa9t\xc3\xa9_0001.jpg  1.50 KiB  1.50 KiB/s"},  // 18 + 2 + 20 columns
        {std::nullopt, 30, "1.50 KiB  1.50 KiB/s"},  // too little room for a name
        {2048, 60, " 75% ..._0001.jpg  1.50 KiB / 2.00 KiB  1.50 KiB/s  ETA 0:00"},  // no room for a bar
        {2048, 80, " 75% [#######...]  ...er/\xc3\xa9t\xc3\xa9_0001.jpg  1.50 KiB / 2.00 KiB  1.50 KiB/s  ETA 0:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(progressLine(1536, c.total, 1.0, c.width, name), c.expect) << c.width;
    // The bar comes back once there is room for it beside the whole name.
    const std::string wide = progressLine(1536, 2048, 1.0, 120, name);
    EXPECT_NE(wide.find("]  " + name + "  1.50 KiB / 2.00 KiB"), std::string::npos) << wide;
}

}  // namespace
}  // namespace plix::test
