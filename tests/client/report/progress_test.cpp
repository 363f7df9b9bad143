// The closing line's count of entries, and the clock the progress rate runs on.
#include "report/progress.hpp"

#include <gtest/gtest.h>

#include <thread>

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
