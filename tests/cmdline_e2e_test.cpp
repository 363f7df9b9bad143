// The command line and the log's time stamps, seen from outside the real binary.
#include "support/client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace plix::test {
namespace {

using namespace std::chrono_literals;

// Compared byte for byte with what the binary writes, so the four spaces and the tab before the
// description count.
std::string usageOf(const std::string& program) {
    return "Usage of " + program + ":\n  -listen string\n    \tTCP listen address (default \":11883\")\n";
}

// One run that must end by itself; args must not be empty, since the trace message takes its
// front.
struct stopCase {
    std::vector<std::string> args;
    std::string argv0;  // empty: the binary's path
    int exitCode;
    std::string message;  // the line before the usage text, if any
};

// The first decisive argument settles the run: "--help=x" before "-bogus" exits with 0, while
// "-bogus" before "-h" exits with 2.
TEST(CommandLineE2E, HelpAndErrorsWriteUsageAndExit) {
    const stopCase cases[] = {
        {{"-h"}, "", 0, ""},
        {{"-help"}, "relay as invoked", 0, ""},
        {{"--help=x", "-bogus"}, "", 0, ""},
        {{"-bogus", "-h"}, "", 2, "flag provided but not defined: -bogus"},
        {{"--listen=:0", "-listen"}, "./relay", 2, "flag needs an argument: -listen"},
        {{"---x"}, "", 2, "bad flag syntax: ---x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front() + " argv0=" + c.argv0);
        serverProcess server(c.args, {}, {}, c.argv0);
        // The exit is awaited before the output is read, so that the comparisons below see all of
        // it.
        EXPECT_EQ(server.waitExit(10s), c.exitCode);
        std::string usage = usageOf(c.argv0.empty() ? PLIX_RELAY_BIN : c.argv0);
        EXPECT_EQ(server.stderrText(), c.message.empty() ? usage : c.message + "\n" + usage);
        EXPECT_EQ(server.stdoutText(), "");
    }
}

// In each case addr is the one address that must win. Were the scan to run on, ":9" would replace
// it or "-bogus" or "-h" would end the process, and the client could not connect. The last case
// also shows a later option replacing an earlier one before "-" stops the scan.
TEST(CommandLineE2E, ScanStopsAtFirstNonOptionAndAfterDoubleDash) {
    using makeArgs = std::vector<std::string> (*)(const std::string&);
    // Functions rather than ready vectors, because the address is handed in only when the server
    // is started.
    const makeArgs cases[] = {
        [](const std::string& addr) {
            return std::vector<std::string>{"-listen", addr, "x", "-listen", ":9"};
        },
        [](const std::string& addr) {
            return std::vector<std::string>{"--listen=" + addr, "--", "-bogus"};
        },
        [](const std::string& addr) {
            return std::vector<std::string>{"-listen=:9", "--listen", addr, "-", "-h"};
        },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        std::uint16_t port = 0;
        auto server = startServerWith(port, cases[i]);
        ASSERT_TRUE(server);
        client c("127.0.0.1", port);
        EXPECT_TRUE(c.connected());
        EXPECT_TRUE(server->running());
        EXPECT_EQ(server->countLines("plix-relay listening on"), 1);
        EXPECT_EQ(server->stdoutText(), "");
    }
}

// "YYYY/MM/DD HH:MM:SS " of t shifted by offset seconds, as the log writes it in a fixed zone.
std::string stampAt(std::time_t t, long offset) {
    // Shifting first and then splitting the time as UTC keeps the test's own zone out of the
    // result: t = 0 with an offset of 9 * 3600 gives "1970/01/01 09:00:00 ".
    std::time_t shifted = t + offset;
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S ", &tm);
    return text;
}

TEST(CommandLineE2E, StartLineStampIsInTheZoneOfTZ) {
    struct zoneCase {
        std::vector<std::string> env;
        std::vector<std::string> unset;
        // Seconds east of UTC.
        long offset;
    };
    const zoneCase cases[] = {
        {{"TZ=Asia/Tokyo"}, {}, 9 * 3600},
        {{"TZ=:/usr/share/zoneinfo/Asia/Tokyo"}, {}, 9 * 3600},
        {{"TZ=XYZ3"}, {}, 0},  // not a zone file: UTC, not three hours west
        {{"TZ="}, {}, 0},
    };
    if (!std::filesystem::exists("/usr/share/zoneinfo/Asia/Tokyo")) GTEST_SKIP() << "no zone files installed";
    const std::regex lineFormat(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d plix-relay listening on 127\.0\.0\.1:\d+)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env.front());
        std::uint16_t port = 0;
        // The clock is read on both sides of the start, so the stamp must fall between the two
        // readings however long the start takes.
        std::time_t before = std::time(nullptr);
        auto server = startServer(port, c.env);
        std::time_t after = std::time(nullptr);
        ASSERT_TRUE(server);
        std::string line = server->waitForLine("plix-relay listening on");
        EXPECT_TRUE(std::regex_match(line, lineFormat)) << line;
        // Ten characters of date, eight of time and a space after each make 20. The fields have
        // fixed widths and run from year to second, so comparing the strings compares the times.
        std::string stamp = line.substr(0, 20);
        EXPECT_GE(stamp, stampAt(before, c.offset)) << line;
        EXPECT_LE(stamp, stampAt(after, c.offset)) << line;
    }
}

}  // namespace
}  // namespace plix::test
