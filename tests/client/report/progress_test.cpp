// The closing line's count of entries, and the clock the progress rate runs on.
#include "report/progress.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace plix::client {
namespace {

TEST(EntriesText, EachKindIsCountedApart) {
    struct caseRow {
        std::uint64_t files, folders, links;
        const char* text;
    } cases[] = {
        {2, 1, 0, "2 files and 1 folder"},
        {1, 0, 0, "1 file"},
        {0, 3, 0, "3 folders"},
        {0, 0, 1, "1 link"},
        {1, 3, 2, "1 file, 3 folders and 2 links"},
        {5, 0, 2, "5 files and 2 links"},
        {0, 0, 0, "nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(entriesText(c.files, c.folders, c.links), c.text);
}

// A question before the first byte (replace what exists?) is no time the
// transfer took: the rate and the time left count from the first byte.
TEST(ProgressMeter, CountsTimeFromTheFirstByteMoved) {
    using namespace std::chrono_literals;
    progressMeter meter(false);
    std::this_thread::sleep_for(300ms);  // the user thinks about a question
    meter.advance(0);
    EXPECT_EQ(meter.seconds(), 0);
    meter.advance(1 << 20);
    std::this_thread::sleep_for(50ms);
    EXPECT_GE(meter.seconds(), 0.05);
    EXPECT_LT(meter.seconds(), 0.3);
}

// In a folder the line names the file moving and counts it among all that
// have bytes to move, when the sender knows how many; the count goes before
// the name does when the line is short.
TEST(ProgressLine, NamesTheFileAndCountsItAmongAll) {
    struct caseRow {
        std::optional<fileCount> files;
        std::size_t width;
        std::vector<std::string> shown, hidden;
    } cases[] = {
        {fileCount{3, 120}, 100, {"photos/cat.jpg  file 3/120  1.00 MiB / 4.00 MiB", "ETA"}, {}},
        {fileCount{7, std::nullopt}, 100, {"photos/cat.jpg  file 7  1.00 MiB"}, {"/120"}},
        {fileCount{0, 120}, 100, {"photos/cat.jpg  1.00 MiB"}, {"file "}},
        {std::nullopt, 100, {"photos/cat.jpg  1.00 MiB"}, {"file "}},
        {fileCount{3, 120}, 60, {"file 3/120  1.00 MiB"}, {"photos/cat.jpg"}},
    };
    for (const auto& c : cases) {
        const std::string line = progressLine(1 << 20, 4 << 20, 1.0, c.width, "photos/cat.jpg", c.files);
        SCOPED_TRACE(line);
        EXPECT_LE(line.size(), c.width);
        for (const std::string& part : c.shown) EXPECT_NE(line.find(part), std::string::npos) << part;
        for (const std::string& part : c.hidden) EXPECT_EQ(line.find(part), std::string::npos) << part;
    }
}

TEST(ProgressMeter, EachNewFileCountsOnceItsNameIsSet) {
    progressMeter meter(false);
    EXPECT_FALSE(meter.files());
    meter.nextFile();  // no count asked for: nothing to count
    EXPECT_FALSE(meter.files());
    meter.countFiles(5);
    meter.nextFile();
    meter.nextFile();
    ASSERT_TRUE(meter.files());
    EXPECT_EQ(meter.files()->at, 2u);
    EXPECT_EQ(meter.files()->of, 5u);
}

// A reconnection's pause is not counted: the rate and the time left go on
// from where they were.
TEST(ProgressMeter, CountsNoTimeWhilePaused) {
    using namespace std::chrono_literals;
    progressMeter meter(false);
    meter.advance(1 << 20);
    std::this_thread::sleep_for(50ms);
    meter.pause();
    std::this_thread::sleep_for(300ms);
    EXPECT_LT(meter.seconds(), 0.3) << "not while the pause lasts";
    meter.advance(1 << 20);
    EXPECT_GE(meter.seconds(), 0.05);
    EXPECT_LT(meter.seconds(), 0.3) << "nor once bytes move again";
}

}  // namespace
}  // namespace plix::client
