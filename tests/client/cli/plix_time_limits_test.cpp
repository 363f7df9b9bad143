// Nothing makes plix wait for ever: a peer that goes silent once paired, a
// receiver that stops reading or never answers, a relay that never sends its
// notice. The real binary, with its limits shortened, against peers played
// by the test through the real relay (or a listener that never answers).
#include "client/cli/fake_peer.hpp"
#include "client/cli/plix_dir_test.hpp"
#include "client/cli/plix_process.hpp"
#include "report/client_texts.hpp"
#include "session/transfer.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
namespace pc = plix::client;
constexpr auto npos = std::string::npos;
constexpr const char* limitMs = "2000";  // each limit the tests shorten
constexpr const char* limitSeconds = "2";

std::string failed(const char* format) {
    return pc::texts::fill(pc::texts::transferFailed, pc::texts::fill(format, limitSeconds)) + "\n";
}

using PlixTimeLimits = plixRelayTest;

// A sender that goes silent after the key exchange, or after the header: the
// receiver gives up once nothing at all has come for the limit.
TEST_F(PlixTimeLimits, AReceiverGivesUpOnASilentSender) {
    ASSERT_TRUE(startRelay());
    for (const bool header : {false, true}) {
        SCOPED_TRACE(header ? "silent after the header" : "silent after the key exchange");
        const std::string code = header ? "610001" : "610002";
        plixProcess receiver(dir_, {"receive", "--relay", relay_, "--device-id", "r", "--idle-limit-ms", limitMs,
                                    code + "-0000-0000", path("out")});
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code), "");
        keyedPeer sender(port_, "sender", code, "r");
        ASSERT_TRUE(sender.channel);
        if (header) {
            EXPECT_TRUE(sender.link.writeAll(sender.channel->out.header(std::uint64_t(1000))));
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(receiver.waitExit(15s), 6);
        // The limit, and the 5 s in which the receiver's "not stored" may still reach the sender.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_NE(receiver.stderrText().find(failed(pc::texts::peerSilent)), npos) << receiver.stderrText();
        EXPECT_FALSE(std::filesystem::exists(path("out")));
    }
}

// A receiver that stops reading holds the sender's writes: the sender gives
// up once nothing has moved either way for the limit. A receiver that reads
// everything and never answers: the sender gives up once the verdict's own
// limit has passed, although the relay passes its probes.
TEST_F(PlixTimeLimits, ASenderGivesUpOnAReceiverThatStopsReadingOrNeverAnswers) {
    ASSERT_TRUE(startRelay());
    // Far more than the sockets and the relay hold; nearly all holes, read at once.
    const std::string big = path("big");
    { std::ofstream(big).close(); }
    std::filesystem::resize_file(big, 512 << 20);
    writeFile(path("small"), "six b\n");
    struct caseRow {
        const char* name;
        std::string code, input;
        bool reads;
        const char* told;
    } cases[] = {
        {"stops reading", "610003", big, false, pc::texts::peerSilent},
        {"never answers", "610004", path("small"), true, pc::texts::noVerdict},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        plixProcess sender(
            dir_, {"send", "--relay", relay_, "--device-id", "s", "--idle-limit-ms", limitMs, "--verdict-limit-ms",
                   limitMs, "--reconnect-limit", "0", c.code + "-0000-0000", c.input});
        ASSERT_NE(server_->waitForLine("sender joined pair " + c.code), "");
        keyedPeer receiver(port_, "receiver", c.code, "s");
        ASSERT_TRUE(receiver.channel);
        const auto start = std::chrono::steady_clock::now();
        if (c.reads) {
            EXPECT_EQ(readSealed(receiver.link, receiver.channel->in), "six b\n");
            EXPECT_TRUE(receiver.channel->in.complete());
        }
        EXPECT_EQ(sender.waitExit(15s), 6);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
        EXPECT_NE(sender.stderrText().find(failed(c.told)), npos) << sender.stderrText();
    }
}

// Whether the kernel keeps a keep-alive timer on the established TCP
// connection from 127.0.0.1:from to 127.0.0.1:to (the "tr" column of
// /proc/net/tcp is 2).
bool keepAliveTimerOn(std::uint16_t from, std::uint16_t to) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char local[16], remote[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", from);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", to);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, source, destination, state, queues, timer;
        fields >> slot >> source >> destination >> state >> queues >> timer;
        if (source == local && destination == remote && state == "01") return timer.starts_with("02:");
    }
    return false;
}

// A relay that takes the hello and never answers it: plix gives up once the
// notice is overdue, and keeps the connection probed meanwhile.
TEST_F(PlixTimeLimits, ANoticeThatNeverComesEndsTheWait) {
    std::uint16_t port = 0;
    const int listener = listenOnLoopback(port, 4);
    ASSERT_GE(listener, 0);
    plixProcess receiver(dir_, {"receive", "--relay", "127.0.0.1:" + std::to_string(port), "--notice-limit-ms", limitMs,
                                "610005-0000-0000", path("out")});
    const int conn = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    sockaddr_in client{};
    socklen_t size = sizeof client;
    ASSERT_EQ(::getpeername(conn, reinterpret_cast<sockaddr*>(&client), &size), 0);
    // Set once plix has connected, and shown once its hello is acknowledged.
    EXPECT_TRUE(eventually([&] { return keepAliveTimerOn(ntohs(client.sin_port), port); }, 1500ms));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(receiver.waitExit(10s), 3);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
    EXPECT_NE(receiver.stderrText().find(pc::texts::fill(pc::texts::noNotice, limitSeconds) + "\n"), npos)
        << receiver.stderrText();
    ::close(conn);
    ::close(listener);
}

}  // namespace
}  // namespace plix::test
