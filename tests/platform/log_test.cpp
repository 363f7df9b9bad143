/*
 * Checks how log lines are built, which time zone stamps them and what happens when their output
 * stalls. Placeholder filling and stamping are tested as plain text functions. The zone tests
 * first give resolveZone paths into a temporary tree, then run initLogZone against the process's
 * real TZ variable and put it back. The last test swaps standard error for a pipe, logs more than
 * may be queued before anything reads it, then accounts for each line as printed or dropped. TZ,
 * standard error and the metrics belong to the whole process, so the tests restore them or compare
 * against a starting value.
 */
#include "platform/log.hpp"

#include "metrics/counters.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

namespace plix {
namespace {

TEST(Fmt, ReplacesEachPlaceholderInTurn) {
    EXPECT_EQ(fmt("%s joined pair %s from %s", "sender", "123456", "127.0.0.1:5000"),
              "sender joined pair 123456 from 127.0.0.1:5000");
    EXPECT_EQ(fmt("pair %s expired", std::string("%s")), "pair %s expired");  // arguments are not formats
    EXPECT_EQ(fmt("100% %s", "sure"), "100% sure");
    // A placeholder with no argument left stays in the text as written.
    EXPECT_EQ(fmt("%s and %s", "one"), "one and %s");
}

TEST(LogLine, StampAndOneNewline) {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so the stored 126 and 0 must print as 2026 and
    // 01.
    t.tm_year = 2026 - 1900;
    t.tm_mon = 0;
    t.tm_mday = 2;
    t.tm_hour = 3;
    t.tm_min = 4;
    t.tm_sec = 5;
    EXPECT_EQ(logLineText(t, "hello"), "2026/01/02 03:04:05 hello\n");
    EXPECT_EQ(logLineText(t, "hello\n"), "2026/01/02 03:04:05 hello\n");
}

const char* const realZone = "/usr/share/zoneinfo/Asia/Tokyo";  // UTC+9, no daylight saving

class ResolveZone : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(realZone)) GTEST_SKIP() << realZone << " is not installed";
        std::string pattern = (std::filesystem::temp_directory_path() / "plix-zone-XXXXXX").string();
        // mkdtemp replaces the X's in place, so pattern must be writable and afterwards holds the
        // name of the directory created.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        zoneinfo = dir / "zoneinfo";
        std::filesystem::create_directories(zoneinfo / "Area" / "Sub");
        std::filesystem::copy_file(realZone, zoneinfo / "Area" / "City");
        std::filesystem::copy_file(realZone, zoneinfo / "UTC");
        std::filesystem::copy_file(realZone, dir / "localtime");
        std::ofstream(zoneinfo / "Bad") << "not a zone file\n";
        // Three bytes, so the file ends inside the four-byte magic "TZif" that opens a zone file.
        std::ofstream(zoneinfo / "Short") << "TZi";
    }
    void TearDown() override {
        // TearDown runs even when SetUp skipped or failed, and dir is still empty if that happened
        // before the directory was made.
        if (!dir.empty()) std::filesystem::remove_all(dir);
    }

    std::filesystem::path dir;
    std::filesystem::path zoneinfo;
};

TEST_F(ResolveZone, Table) {
    const std::string city = ":" + (zoneinfo / "Area" / "City").string();
    const std::string absCity = (zoneinfo / "Area" / "City").string();
    const std::string localtime = (dir / "localtime").string();
    struct zoneCase {
        std::optional<std::string> tz;  // nullopt: TZ unset
        std::string localtime;
        std::string want;
    };
    const zoneCase cases[] = {
        {std::nullopt, localtime, ":" + localtime},
        {std::nullopt, (dir / "missing").string(), "UTC0"},
        {"", localtime, "UTC0"},
        {":", localtime, "UTC0"},
        {"UTC", localtime, "UTC0"},  // never looked up, though zoneinfo/UTC exists
        {":UTC", localtime, "UTC0"},
        {"Area/City", localtime, city},
        {":Area/City", localtime, city},
        {absCity, localtime, city},
        {":" + absCity, localtime, city},
        {"::Area/City", localtime, "UTC0"},  // only one colon is dropped
        {"Area/Missing", localtime, "UTC0"},
        {"Area/Sub", localtime, "UTC0"},  // a directory
        {"Bad", localtime, "UTC0"},
        {"Short", localtime, "UTC0"},
        {"XYZ3", localtime, "UTC0"},
        {"EST5EDT,M3.2.0,M11.1.0", localtime, "UTC0"},
        {(dir / "missing").string(), localtime, "UTC0"},
    };
    const std::string zoneinfoDir = zoneinfo.string() + "/";
    for (const auto& c : cases) {
        SCOPED_TRACE("TZ=" + c.tz.value_or("(unset)") + " localtime=" + c.localtime);
        // An unset TZ goes in as a null pointer, which differs from an empty one: unset selects
        // the localtime file, empty selects UTC0.
        EXPECT_EQ(resolveZone(c.tz ? c.tz->c_str() : nullptr, zoneinfoDir, c.localtime), c.want);
    }
}

// The C library must show the zone that was chosen, not its own reading of TZ.
TEST(InitLogZone, LocalTimeFollowsTheChosenZone) {
    if (!std::filesystem::exists(realZone)) GTEST_SKIP() << realZone << " is not installed";
    const char* old = std::getenv("TZ");
    // Copied at once, because the setenv calls below may invalidate the pointer that getenv
    // returned.
    std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;

    const std::time_t noon = 1767268800;  // 2026-01-01 12:00:00 UTC
    // Returns TZ as initLogZone leaves it, with the local hour at noon UTC. localtime_r need not
    // read TZ itself, so initLogZone has to have applied the zone by then.
    auto hourIn = [&](const char* tz) {
        ::setenv("TZ", tz, 1);
        initLogZone();
        std::tm t{};
        localtime_r(&noon, &t);
        return std::pair<std::string, int>(std::getenv("TZ"), t.tm_hour);
    };
    EXPECT_EQ(hourIn("Asia/Tokyo"), std::make_pair(std::string(":") + realZone, 21));
    // XYZ3 is a valid POSIX zone three hours behind UTC, so the C library left to itself would
    // give 9; the 12 shows that TZ was replaced.
    EXPECT_EQ(hourIn("XYZ3"), std::make_pair(std::string("UTC0"), 12));
    EXPECT_EQ(hourIn(":"), std::make_pair(std::string("UTC0"), 12));

    if (saved)
        ::setenv("TZ", saved->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

// Standard error on a pipe that nobody reads: logging never blocks; the lines
// that fit within the bound come out whole and in order once it is read, and
// one line counts the rest, as does the metric of dropped lines.
TEST(Log, StalledReaderBlocksNoCallerAndLosesNoLineUnaccounted) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Empties the queue while standard error is still the real one, so that no earlier line ends
    // up in the pipe and upsets the count.
    logFlush();
    const auto countedBefore = metrics::value(metrics::sum(), metrics::slot::logLinesDropped);
    const int saved = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);

    const std::string filler(100, 'x');
    // The filler alone comes to about 2 * maxQueuedBytes, so the queue cannot hold every line and
    // some must be dropped.
    const int total = static_cast<int>(2 * maxQueuedBytes / 100);  // twice what may wait
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < total; ++i) logf("line %s %s", std::to_string(i), filler);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5));

    std::string out;
    // Reading starts only after the last logf call, and on its own thread, so the pipe drains
    // while this thread flushes.
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    });
    // Must come before standard error is switched back, or lines still queued would go to the
    // saved descriptor and be missing from out.
    logFlush();
    ::dup2(saved, STDERR_FILENO);  // the pipe's last write end: the reader sees its end
    ::close(saved);
    // The reader appends to out without a lock, so out may be used only after this join.
    reader.join();
    ::close(fds[0]);

    std::istringstream lines(out);
    std::string line;
    const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
    int next = 0;
    // -1 means no drop line has been seen. If none comes, the sum below falls short of total and
    // the test fails.
    long dropped = -1;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(std::regex_search(line, stamp, std::regex_constants::match_continuous)) << line;
        // The stamp takes 20 characters: 10 for the date, 8 for the time and a space after each.
        const std::string message = line.substr(20);
        // next moves only on an exact match, so a gap, a cut line or a swapped pair falls through
        // to the drop-line pattern and fails there.
        if (message == "line " + std::to_string(next) + " " + filler) {
            ++next;
            continue;
        }
        std::smatch m;
        ASSERT_TRUE(
            std::regex_match(message, m, std::regex(R"((\d+) log lines dropped: standard error was not being read)")))
            << message;
        ASSERT_EQ(dropped, -1) << "a second drop line";
        dropped = std::stol(m[1]);
    }
    // With stamp and number a line is about 130 bytes, so maxQueuedBytes holds roughly 50/130, or
    // 0.38, of the total; a third leaves some margin.
    EXPECT_GT(next, total / 3);
    EXPECT_EQ(next + dropped, total);
    EXPECT_EQ(metrics::value(metrics::sum(), metrics::slot::logLinesDropped) - countedBefore,
              static_cast<std::uint64_t>(dropped));
}

}  // namespace
}  // namespace plix
