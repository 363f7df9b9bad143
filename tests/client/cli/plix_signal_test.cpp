// SIGINT and SIGTERM, as a user or a script sends them to the real plix
// talking through the real relay: the side that gets one ends at once with
// 128 + the signal, leaves nothing staged, and tells its peer, which ends
// with a status of its own and says the other side cancelled.
#include "client/archive/archive_fixture.hpp"
#include "client/cli/plix_dir_test.hpp"
#include "client/cli/plix_process.hpp"
#include "client/cli/pseudo_terminal.hpp"
#include "report/client_texts.hpp"
#include "support/server_process.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
namespace pc = plix::client;
constexpr auto npos = std::string::npos;
using clock = std::chrono::steady_clock;

// How long an interrupted plix may take to end, sanitizers included: the
// signal wakes the wait at once, the cancel and the relay's close follow.
constexpr auto promptly = 1500ms;

struct signalRow {
    int sig;
    int status;
    const char* name;
};
constexpr signalRow signals[] = {{SIGINT, 130, "SIGINT"}, {SIGTERM, 143, "SIGTERM"}};

class PlixSignals : public plixRelayTest {
protected:
    // Sends sig to p and waits for it to end: its status, and how long that took.
    static std::pair<int, clock::duration> interrupt(plixProcess& p, int sig) {
        const auto sent = clock::now();
        ::kill(p.pid(), sig);
        const int status = p.waitExit(10s);
        return {status, clock::now() - sent};
    }

    // Waits up to 10 s for a name starting with prefix in dir.
    static bool stagedIn(const std::string& dir, std::string_view prefix) {
        for (int i = 0; i < 1000; ++i) {
            for (const std::string& name : tree::namesIn(dir))
                if (name.starts_with(prefix)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // The transfers both ends keep for a restart.
    std::vector<std::string> keptStates() const { return tree::namesIn(dir_ + "/plix-state/plix"); }

    std::vector<std::string> receive(const std::string& code, const std::string& dst) const {
        return {"receive", "--relay", relay_, "--yes", code, dst};
    }
    std::vector<std::string> send(const std::string& code) const { return {"send", "--relay", relay_, code}; }

    // A receiver into dst, then its sender: of folder, or when none of
    // standard input, of which a little comes; once the receiver has staged
    // its temporary file or its staging folder.
    std::pair<std::unique_ptr<plixProcess>, std::unique_ptr<plixProcess>> startMidStream(const std::string& code,
                                                                                       const tree::tempDir& dst,
                                                                                       const std::string& folder) {
        auto receiver = std::make_unique<plixProcess>(dir_, receive(code, folder.empty() ? dst / "f" : dst.path()));
        joined("receiver", code);
        std::vector<std::string> args = send(code);
        if (!folder.empty()) args.push_back(folder);
        auto sender = folder.empty() ? std::make_unique<plixProcess>(dir_, args, plixProcess::pipedInput{})
                                     : std::make_unique<plixProcess>(dir_, args);
        if (folder.empty()) {
            EXPECT_TRUE(sender->feed(pattern(1 << 20, 2)));  // and then no more for a while
        }
        EXPECT_TRUE(stagedIn(dst.path(), folder.empty() ? ".f.plix-" : ".plix-"));
        return {std::move(receiver), std::move(sender)};
    }

    void joined(const char* role, const std::string& code) {
        ASSERT_NE(server_->waitForLine(std::string(role) + " joined pair " + code.substr(0, 6)), "");
    }
};

std::string told(const char* format, const signalRow& s, const char* peer) {
    return pc::texts::fill(format, s.name, peer) + "\n";
}

// The receiver, in the middle of a file from standard input and then of a
// folder, waits for the stream: the signal ends the wait, the temporary file
// or the staging folder goes, and the sender ends with 13.
TEST_F(PlixSignals, AnInterruptedReceiverRemovesWhatItStagedAndTellsTheSender) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src;
    tree::makeFolder(src / "photos");
    tree::writeFile(src / "photos/cat.jpg", pattern(96 << 20, 1));  // far more than the sockets hold
    int round = 0;
    for (const bool folder : {false, true})
        for (const signalRow& s : signals) {
            SCOPED_TRACE(std::string(folder ? "a folder, " : "a file, ") + s.name);
            tree::tempDir dst;
            const std::string code = "63000" + std::to_string(round++) + "-0000-0000";
            auto [receiverOf, sender] = startMidStream(code, dst, folder ? src / "photos" : "");
            plixProcess& receiver = *receiverOf;
            // A held sender writes nothing more: the receiver is cut off waiting for bytes.
            if (folder) ::kill(sender->pid(), SIGSTOP);
            const auto [status, took] = interrupt(receiver, s.sig);
            if (folder) ::kill(sender->pid(), SIGCONT);
            EXPECT_EQ(status, s.status) << receiver.stderrText();
            EXPECT_LT(took, promptly);
            EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{});
            EXPECT_NE(receiver.stderrText().find(told(pc::texts::interruptedTold, s, pc::texts::senderRole)), npos)
                << receiver.stderrText();
            EXPECT_EQ(sender->waitExit(), 13) << sender->stderrText();
            EXPECT_NE(sender->stderrText().find(pc::texts::fill(pc::texts::peerCancelledIt,
                                                                pc::texts::receiverCancelled) + "\n"),
                      npos)
                << sender->stderrText();
            EXPECT_EQ(sender->stderrText().find("transfer failed"), npos) << sender->stderrText();
            EXPECT_EQ(keptStates(), std::vector<std::string>{}) << "a cancelled transfer is forgotten";
        }
}

// The sender, waiting for more of its standard input, and then in the
// middle of a folder's stream: the frames it was writing go whole, the
// cancel after them; the receiver stores nothing and ends with 13.
TEST_F(PlixSignals, AnInterruptedSenderTellsTheReceiverWhichStoresNothing) {
    ASSERT_TRUE(startRelay());
    tree::tempDir src;
    tree::makeFolder(src / "photos");
    tree::writeFile(src / "photos/cat.jpg", pattern(96 << 20, 3));
    int round = 0;
    for (const bool folder : {false, true})
        for (const signalRow& s : signals) {
            SCOPED_TRACE(std::string(folder ? "a folder, " : "a file, ") + s.name);
            tree::tempDir dst;
            const std::string code = "64000" + std::to_string(round++) + "-0000-0000";
            auto [receiverOf, sender] = startMidStream(code, dst, folder ? src / "photos" : "");
            plixProcess& receiver = *receiverOf;
            const auto [status, took] = interrupt(*sender, s.sig);
            EXPECT_EQ(status, s.status) << sender->stderrText();
            EXPECT_LT(took, promptly);
            EXPECT_EQ(receiver.waitExit(), 13) << receiver.stderrText();
            EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{});
            EXPECT_NE(receiver.stderrText().find(pc::texts::fill(pc::texts::peerCancelledIt,
                                                                  pc::texts::senderCancelled) + "\n"),
                      npos)
                << receiver.stderrText();
            EXPECT_NE(sender->stderrText().find(told(pc::texts::interruptedTold, s, pc::texts::receiverRole)), npos)
                << sender->stderrText();
            EXPECT_EQ(keptStates(), std::vector<std::string>{}) << "a cancelled transfer is forgotten";
        }
}

// Before the key exchange there is no one to tell: a sender waiting for its
// receiver ends at once. On a terminal, a receiver's question is no wait
// either: it ends, and the sender hears of it.
TEST_F(PlixSignals, ASignalEndsTheWaitForAPeerAndAQuestion) {
    ASSERT_TRUE(startRelay());
    for (const signalRow& s : signals) {
        SCOPED_TRACE(s.name);
        plixProcess alone(dir_, {"send", "--relay", relay_, "--text", "hi", "650000-0000-0000"});
        joined("sender", "650000-0000-0000");
        const auto [status, took] = interrupt(alone, s.sig);
        EXPECT_EQ(status, s.status) << alone.stderrText();
        EXPECT_LT(took, promptly);
    }
    tree::tempDir src, dst;
    tree::writeFile(src / "offered.txt", "x");
    pseudoTerminal tty;
    plixProcess::launch how;
    how.stdinPath = tty.path();
    how.terminal = tty.path();
    const std::string code = "650001-0000-0000";
    plixProcess receiver(dir_, {"receive", "--relay", relay_, code, dst.path()}, how);
    joined("receiver", code);
    plixProcess sender(dir_, {"send", "--relay", relay_, code, src / "offered.txt"});
    ASSERT_NE(receiver.waitForLine("plix: the sender offers a file"), "");
    std::this_thread::sleep_for(200ms);  // the question is asked
    const auto [status, took] = interrupt(receiver, SIGINT);
    EXPECT_EQ(status, 130) << receiver.stderrText();
    EXPECT_LT(took, promptly);
    EXPECT_EQ(sender.waitExit(), 13) << sender.stderrText();
    EXPECT_EQ(tree::namesIn(dst.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace plix::test
