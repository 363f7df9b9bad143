// The front's limits: the connection limit that render derives from the
// descriptors HAProxy will have, and the per-source limits that keep one
// address from holding the relays.
#include "deploy/deployment.hpp"
#include "deploy/pairs.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <tuple>

namespace plix::test {
namespace {

using namespace std::chrono_literals;

commandResult render(std::vector<std::string> args) {
    args.insert(args.begin(), {"/bin/bash", PLIX_DEPLOY_DIR "/render"});
    args.push_back("127.0.0.1:11884");
    return runCommand(args);
}

std::string maxconnOf(const std::string& config) {
    std::smatch m;
    return std::regex_search(config, m, std::regex("\n    maxconn ([0-9]+)\n")) ? m[1].str() : "";
}

TEST(RenderLimits, MaxconnFitsTheDescriptorLimitOrRenderRefusesNamingBoth) {
    struct limitCase {
        std::vector<std::string> args;
        int status;
        std::string maxconn;  // in the configuration; "" when refused
        std::string message;  // a part of what render says on standard error
    };
    const std::vector<limitCase> cases = {
        {{"--fd-limit", "1048576"}, 0, "10000", ""},
        {{"--fd-limit", "26000"}, 0, "10000", ""},
        {{"--fd-limit", "25999"}, 0, "9999", "maxconn 9999, all that HAProxy's limit of 25999 open files allows"},
        {{"--fd-limit", "20000"}, 0, "7600", "maxconn 7600, all that HAProxy's limit of 20000 open files allows"},
        {{"--fd-limit", "20000", "--maxconn", "7600"}, 0, "7600", ""},
        {{"--fd-limit", "20000", "--maxconn", "10000"},
         2,
         "",
         "maxconn 10000 needs 26000 open files, but HAProxy's limit is 20000"},
        {{"--fd-limit", "1000"}, 2, "", "limit of 1000 open files leaves no room"},
        {{"--fd-limit", "0"}, 2, "", "bad --fd-limit 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[1] + (c.args.size() > 2 ? " " + c.args[3] : ""));
        const auto result = render(c.args);
        EXPECT_EQ(result.status, c.status) << result.output;
        EXPECT_EQ(maxconnOf(result.output), c.maxconn);
        EXPECT_NE(result.output.find(c.message), std::string::npos) << result.output;
        if (!c.maxconn.empty()) {
            EXPECT_NE(result.output.find("    maxpipes " + std::to_string(std::stoi(c.maxconn) / 4) + "\n"),
                      std::string::npos);
        }
    }
}

// The derived limit is one HAProxy starts under, where the old default did not.
TEST(RenderLimits, HaproxyStartsUnderTheLimitRenderWasGiven) {
    if (haproxyPath().empty()) GTEST_SKIP() << "haproxy is not installed (Debian: apt-get install haproxy)";
    const std::string dir = ::testing::TempDir();
    for (const auto& [fdLimit, maxconn, starts] :
         std::vector<std::tuple<std::string, std::string, bool>>{{"4096", "", true}, {"4096", "2000", false}}) {
        SCOPED_TRACE(fdLimit + " " + maxconn);
        std::vector<std::string> args = {"--fd-limit",     maxconn.empty() ? fdLimit : "1048576",
                                         "--bind",         "127.0.0.1:" + std::to_string(freePort()),
                                         "--stats-socket", dir + "/limits.sock",
                                         "--peer",         "front1=127.0.0.1:" + std::to_string(freePort())};
        if (!maxconn.empty()) args.insert(args.end(), {"--maxconn", maxconn});
        auto config = render(args);
        ASSERT_EQ(config.status, 0) << config.output;
        const std::string path = dir + "/limits.cfg";
        std::ofstream(path) << config.output.substr(config.output.find("# HAProxy"));
        // -c checks the configuration only; the limit is met by starting for real, briefly.
        const auto run = runCommand({"/usr/bin/prlimit", "--nofile=" + fdLimit + ":" + fdLimit, "--",
                                     "/usr/bin/timeout", "2", haproxyPath(), "-db", "-f", path});
        const bool refused = run.output.find("Cannot raise FD limit") != std::string::npos;
        EXPECT_EQ(!refused, starts) << run.output;
        if (starts) {
            EXPECT_EQ(run.status, 124) << run.output;  // ran until timeout ended it
        }
    }
}

TEST(FrontLimits, OneSourceOverItsLimitsIsRefusedWhileOthersPair) {
    if (haproxyPath().empty()) GTEST_SKIP() << "haproxy is not installed (Debian: apt-get install haproxy)";
    deployment d({.relays = 2, .renderArgs = {"--per-source-conns", "4", "--per-source-rate", "8"}});
    ASSERT_TRUE(d.ok());
    // A connection the front takes gets the relay's answer to "{}"; one it
    // refuses is reset, before or after its connect completes.
    auto answered = [&](const std::string& source) {
        client c("127.0.0.1", d.port(), connectFailure::allowed, 5s, source);
        if (!c.connected() || !sendAll(c.fd(), "{}\n")) return false;
        return c.readLine() == errorLine("role must be sender or receiver");
    };

    // In flight: four waiting parties from 127.0.0.3, and a fifth is refused.
    std::vector<client> waiting;
    for (int i = 0; i < 4; ++i) {
        waiting.emplace_back("127.0.0.1", d.port(), connectFailure::failsTest, 5s, "127.0.0.3");
        waiting.back().send(hello("sender", spreadCode(i), ""));
    }
    ASSERT_TRUE(eventually([&] {
        int joined = 0;
        for (int r = 0; r < d.relays(); ++r) joined += d.relay(r).countLines("sender joined pair");
        return joined == 4;
    }));
    EXPECT_FALSE(answered("127.0.0.3"));

    // A second: eight new connections from 127.0.0.4, one at a time, and then no more.
    int taken = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) taken += answered("127.0.0.4");
    ASSERT_LT(std::chrono::steady_clock::now() - start, 900ms) << "too slow to measure a rate per second";
    EXPECT_EQ(taken, 8);

    // Meanwhile another address pairs with one of those in flight.
    const std::string code = spreadCode(3);
    client receiver("127.0.0.1", d.port(), connectFailure::failsTest, 5s, "127.0.0.5");
    receiver.send(hello("receiver", code, "r"));
    EXPECT_EQ(receiver.readLine(), pairedLine(code, ""));
    EXPECT_EQ(waiting[3].readLine(), pairedLine(code, "r"));
    // A party counts until its relay has let go of it: a client that hangs
    // up does not free its slot while the relay still holds its party.
    waiting[2].close();
    EXPECT_FALSE(answered("127.0.0.3"));
    receiver.close();
    waiting[3].close();
    EXPECT_TRUE(eventually([&] { return answered("127.0.0.3"); }));
}

}  // namespace
}  // namespace plix::test
