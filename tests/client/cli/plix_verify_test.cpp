// --verify as users meet it: the real binaries through the real relay, each
// on a terminal of its own where the string shows and the answer is typed,
// and a relay in the middle that knows the code and runs the key exchange
// with each side.
#include "client/cli/plix_dir_test.hpp"
#include "client/cli/plix_process.hpp"
#include "client/cli/pseudo_terminal.hpp"
#include "report/client_texts.hpp"
#include "session/handshake.hpp"
#include "session/relay_link.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
namespace pc = plix::client;
constexpr auto npos = std::string::npos;

using PlixVerify = plixRelayTest;

// A plix on a terminal of its own, for its questions.
struct onTerminal {
    onTerminal(const std::string& dir, std::vector<std::string> args) : process(dir, std::move(args), launch()) {}
    plixProcess::launch launch() const {
        plixProcess::launch how;
        how.stdinPath = tty.path();
        how.terminal = tty.path();
        return how;
    }
    // The string it shows once keyed; "" when it shows none in time.
    std::string shownString() {
        const std::string line = process.waitForLine("plix: verification string ");
        const std::string head = "plix: verification string ";
        return line.size() >= head.size() + 9 ? line.substr(head.size(), 9) : "";
    }

    // Whether the question shows on standard error within 10 s.
    bool asked() {
        for (int i = 0; i < 200; ++i) {
            if (process.stderrText().find(pc::texts::verifyPrompt) != npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "plix never asked; it says:\n" << process.stderrText();
        return false;
    }

    pseudoTerminal tty;
    plixProcess process;
};

std::string told(std::string_view format, const char* a, const char* b = nullptr) {
    return b ? pc::texts::fill(format, a, b) + "\n" : pc::texts::fill(format, a) + "\n";
}

// Both ends show the same string and ask; a yes on both sends, a no on
// either stops both before anything is stored, each saying why. One side
// alone may verify: the other then shows the string too, for its user to
// read out, and waits for the answer longer than its idle limit.
TEST_F(PlixVerify, TheSameStringShowsOnBothEndsAndOnlyYesGoesOn) {
    ASSERT_TRUE(startRelay());
    writeFile(path("in"), "verified content\n");
    const struct {
        const char* name;
        bool senderAsks, receiverAsks;
        const char* senderTypes;  // nothing: it is not asked
        const char* receiverTypes;
        int status;
    } cases[] = {
        {"yes on both", true, true, "y\n", "yes\n", 0},
        {"the receiver alone, yes", false, true, nullptr, "y\n", 0},
        // The sender's question, unanswered, ends with the receiver's no.
        {"no on the receiver", true, true, nullptr, "n\n", 15},
        {"the sender alone, an empty answer", true, false, "\n", nullptr, 15},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path("out"));
        const std::string code = "63001" + std::to_string(serial++) + "-4021-3377";
        std::vector<std::string> receive{"receive", "--relay", relay_, "--idle-limit-ms", "1500", code, path("out")};
        std::vector<std::string> send{"send", "--relay", relay_, "--idle-limit-ms", "1500", code, path("in")};
        if (c.receiverAsks) receive.insert(receive.begin() + 1, "--verify");
        if (c.senderAsks) send.insert(send.begin() + 1, "--verify");
        onTerminal receiver(dir_, receive);
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        onTerminal sender(dir_, send);
        const std::string shownBySender = sender.shownString(), shownByReceiver = receiver.shownString();
        EXPECT_EQ(shownBySender, shownByReceiver);
        EXPECT_EQ(shownBySender.size(), 9u);
        std::this_thread::sleep_for(2500ms);  // longer than the idle limit
        const bool senderSaidNo = c.senderTypes && c.senderTypes[0] != 'y';
        if (c.receiverTypes) {
            ASSERT_TRUE(receiver.asked());
            receiver.tty.type(c.receiverTypes);
        }
        if (c.senderAsks) {
            ASSERT_TRUE(sender.asked());
        }
        if (c.senderTypes) sender.tty.type(c.senderTypes);
        EXPECT_EQ(receiver.process.waitExit(), c.status) << receiver.process.stderrText();
        EXPECT_EQ(sender.process.waitExit(), c.status) << sender.process.stderrText();
        EXPECT_EQ(readFile(path("out")), c.status == 0 ? "verified content\n" : "");
        if (c.status == 0) continue;
        const std::string& noSide = senderSaidNo ? sender.process.stderrText() : receiver.process.stderrText();
        const std::string& otherSide = senderSaidNo ? receiver.process.stderrText() : sender.process.stderrText();
        EXPECT_NE(noSide.find(told(pc::texts::verifyDeclined, senderSaidNo ? "sent" : "received")), npos) << noSide;
        EXPECT_NE(otherSide.find(told(pc::texts::peerUnconfirmed, senderSaidNo ? "sender" : "receiver",
                                      senderSaidNo ? "received" : "sent")),
                  npos)
            << otherSide;
    }
}

// Where --verify cannot ask (--no-input, or no terminal) it fails at once,
// before anything is sent or stored, and the peer learns why.
TEST_F(PlixVerify, WithNoOneToAskVerifyFailsAtOnce) {
    ASSERT_TRUE(startRelay());
    writeFile(path("in"), "unverified content\n");
    const struct {
        const char* name;
        bool senderCannotAsk;  // else the receiver
        bool noInput;  // else no terminal
    } cases[] = {
        {"the sender with --no-input", true, true},
        {"the receiver with no terminal", false, false},
        {"the receiver with --no-input", false, true},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path("out"));
        const std::string code = "63002" + std::to_string(serial++) + "-4021-3377";
        std::vector<std::string> receive{"receive", "--relay", relay_, code, path("out")};
        std::vector<std::string> send{"send", "--relay", relay_, code, path("in")};
        std::vector<std::string>& unasked = c.senderCannotAsk ? send : receive;
        unasked.insert(unasked.begin() + 1, "--verify");
        if (c.noInput) unasked.insert(unasked.begin() + 1, "--no-input");
        // Both on terminals, but for the side that has none.
        pseudoTerminal senderTty, receiverTty;
        plixProcess::launch senderHow{.stdinPath = senderTty.path(), .env = {}, .terminal = senderTty.path(), .wrapper = {}};
        plixProcess::launch receiverHow{
            .stdinPath = receiverTty.path(), .env = {}, .terminal = receiverTty.path(), .wrapper = {}};
        if (!c.noInput) (c.senderCannotAsk ? senderHow : receiverHow) = plixProcess::launch{};
        plixProcess receiver(dir_, receive, receiverHow);
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        const auto start = std::chrono::steady_clock::now();
        plixProcess sender(dir_, send, senderHow);
        EXPECT_EQ(receiver.waitExit(), 15) << receiver.stderrText();
        EXPECT_EQ(sender.waitExit(), 15) << sender.stderrText();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        const std::string& unaskedSays = c.senderCannotAsk ? sender.stderrText() : receiver.stderrText();
        const std::string& peerSays = c.senderCannotAsk ? receiver.stderrText() : sender.stderrText();
        EXPECT_NE(unaskedSays.find(told(pc::texts::verifyUnasked, c.senderCannotAsk ? "sent" : "received")), npos)
            << unaskedSays;
        EXPECT_EQ(unaskedSays.find(pc::texts::verifyPrompt), npos) << unaskedSays;
        EXPECT_NE(peerSays.find(told(pc::texts::peerUnconfirmed, c.senderCannotAsk ? "sender" : "receiver",
                                     c.senderCannotAsk ? "received" : "sent")),
                  npos)
            << peerSays;
        EXPECT_EQ(readFile(path("out")), "");
    }
}

// A relay that knows the whole code and, instead of passing bytes on, runs
// the key exchange with each side as the other: as the receiver with the
// sender, as the sender with the receiver. Its own questions answer yes, and
// it records the strings of its two sessions.
class middleRelay {
public:
    middleRelay(const std::string& code) : code_(std::get<pc::pairingCode>(pc::pairingCode::parse(code))) {
        if ((listenFd_ = listenOnLoopback(port_, 2)) < 0) return;
        serving_ = std::async(std::launch::async, [this] { serve(); });
    }
    ~middleRelay() {
        if (serving_.valid()) serving_.wait();
        if (listenFd_ >= 0) ::close(listenFd_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

    // Once both sessions have ended: the string of the session with the
    // sender, and of that with the receiver.
    std::string withSender() { return finished().strings[0]; }
    std::string withReceiver() { return finished().strings[1]; }

private:
    struct record {
        std::string strings[2];
    };

    const record& finished() {
        if (serving_.valid()) serving_.wait();
        return record_;
    }

    // Accepts a client and answers its hello as the relay would; true for a sender.
    bool pairOne(pc::relayLink& link) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(fd, 0);
        link = pc::relayLink(fd);
        std::string hello;
        EXPECT_EQ(link.readLine(hello, 65536, 20000), pc::relayLink::lineResult::line);
        EXPECT_TRUE(link.writeAll(pairedLine(std::string(code_.relayCode()), "peer")));
        return hello.find(R"("role":"sender")") != npos;
    }

    pc::verificationQuestion recording(std::string& shown) {
        return [&shown](std::string_view s, const std::function<bool()>&) {
            shown = s;
            return std::optional<bool>(true);
        };
    }

    void serve() {
        pc::relayLink links[2];
        const bool firstIsSender = pairOne(links[0]);
        pairOne(links[1]);
        pc::relayLink& sender = links[firstIsSender ? 0 : 1];
        pc::relayLink& receiver = links[firstIsSender ? 1 : 0];
        auto asSender = std::async(std::launch::async, [&] {
            return pc::senderHandshake(receiver, code_, {.timeoutMs = 20000, .verify = recording(record_.strings[1])});
        });
        pc::receiverHandshake(sender, code_, {.timeoutMs = 20000, .verify = recording(record_.strings[0])});
        asSender.wait();
    }

    pc::pairingCode code_;
    int listenFd_ = -1;
    std::uint16_t port_ = 0;
    record record_;
    std::future<void> serving_;
};

// The man in the middle holds a session with each side, but the strings of
// the two differ (they match once in 10^8 runs): the users say no, and
// nothing reaches him.
TEST_F(PlixVerify, ARelayInTheMiddleThatKnowsTheCodeCannotMakeTheStringsMatch) {
    writeFile(path("in"), "for the receiver only\n");
    const std::string code = "630030-4021-3377";
    middleRelay middle(code);
    onTerminal receiver(dir_, {"receive", "--verify", "--relay", middle.address(), code, path("out")});
    onTerminal sender(dir_, {"send", "--verify", "--relay", middle.address(), code, path("in")});
    const std::string shownBySender = sender.shownString(), shownByReceiver = receiver.shownString();
    EXPECT_NE(shownBySender, shownByReceiver);
    for (onTerminal* side : {&sender, &receiver}) {
        ASSERT_TRUE(side->asked());
        side->tty.type("n\n");
    }
    EXPECT_EQ(sender.process.waitExit(), 15) << sender.process.stderrText();
    EXPECT_EQ(receiver.process.waitExit(), 15) << receiver.process.stderrText();
    EXPECT_EQ(middle.withSender(), shownBySender);
    EXPECT_EQ(middle.withReceiver(), shownByReceiver);
    EXPECT_EQ(readFile(path("out")), "");
}

}  // namespace
}  // namespace plix::test
