// plix's exit statuses keep their numbers and names from one release to the
// next, and plix(1) and --help list every one. Each is provoked for real by
// the tests of its outcome (tests/client/cli/). And the pace of the progress
// events.
#include "report/client_texts.hpp"
#include "report/events.hpp"
#include "report/exit_status.hpp"
#include "report/progress.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace plix::client {
namespace {

struct statusRow {
    exitStatus status;
    int number;
    const char* name;
};

constexpr statusRow statuses[] = {
    {exitStatus::ok, 0, "ok"},
    {exitStatus::usage, 1, "usage"},
    {exitStatus::localError, 2, "localError"},
    {exitStatus::connectFailed, 3, "connectFailed"},
    {exitStatus::refused, 4, "refused"},
    {exitStatus::pairingTimeout, 5, "pairingTimeout"},
    {exitStatus::transferFailed, 6, "transferFailed"},
    {exitStatus::wrongCode, 7, "wrongCode"},
    {exitStatus::otherVersion, 8, "otherVersion"},
    {exitStatus::nameClash, 9, "nameClash"},
    {exitStatus::archiveRefused, 10, "archiveRefused"},
    {exitStatus::offerNotAccepted, 11, "offerNotAccepted"},
    {exitStatus::peerCancelled, 13, "peerCancelled"},
    {exitStatus::interruptedBySigint, 130, "interruptedBySigint"},
    {exitStatus::interruptedBySigterm, 143, "interruptedBySigterm"},
};

std::string manPage() {
    std::ifstream in(PLIX_MAN_PAGE);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(ExitStatus, EachKeepsItsNumberAndNameAndIsDocumented) {
    const std::string man = manPage();
    const std::string table = man.substr(man.find(".Sh EXIT STATUS"));
    const std::string help = texts::statusFooter;
    for (const statusRow& row : statuses) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<int>(row.status), row.number);
        EXPECT_STREQ(statusName(row.status), row.name);
        EXPECT_NE(table.find(".It " + std::to_string(row.number) + "\n"), std::string::npos);
        EXPECT_NE(help.find(" " + std::to_string(row.number) + " "), std::string::npos);
    }
    // Those other changes bring are listed beside them.
    for (const char* number : {"12", "15"}) {
        EXPECT_NE(table.find(std::string(".It ") + number + "\n"), std::string::npos) << number;
        EXPECT_NE(help.find(std::string(" ") + number + " "), std::string::npos) << number;
    }
}

// A transfer advances its meter thousands of times a second: the progress
// event comes at most five times a second, and once more at the end.
TEST(ProgressEvents, AtMostFiveASecondAndTheLast) {
    char path[] = "/tmp/plix-events-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    writeEventsTo(fd, false);
    {
        progressMeter meter(false);
        meter.setTotal(20000);
        for (int i = 0; i < 20000; ++i) meter.advance(1);  // well under a fifth of a second
    }
    std::string text(4096, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    ::close(fd);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = text.find("\"event\":\"progress\"", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, 2u) << text;
    EXPECT_NE(text.find("\"bytes\":20000,\"total\":20000,"), std::string::npos) << text;
}

}  // namespace
}  // namespace plix::client
