// A transfer whose connection breaks goes on by itself: plix as its users run
// it, against the real relay, which the test kills and starts again.
#include "client/cli/fake_peer.hpp"
#include "client/cli/plix_dir_test.hpp"
#include "client/cli/plix_process.hpp"
#include "report/client_texts.hpp"
#include "secure/key_schedule.hpp"
#include "session/handshake.hpp"
#include "support/server_process.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <fstream>
#include <thread>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
namespace pc = plix::client;
using pc::streamHeader;
constexpr auto npos = std::string::npos;

// A count of /proc/PID/io: wchar, the bytes process pid has written so far,
// or read_bytes, those it has read from a disk.
std::uint64_t ioCount(pid_t pid, const std::string& counted) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == counted + ":") return value;
    return 0;
}

std::uint64_t bytesWritten(pid_t pid) { return ioCount(pid, "wchar"); }

class PlixResume : public plixRelayTest {
protected:
    // Kills the relay and starts it again on its port after pause.
    bool restartRelay(std::chrono::milliseconds pause) {
        server_.reset();
        std::this_thread::sleep_for(pause);
        server_ = std::make_unique<serverProcess>(std::vector<std::string>{"-listen", relay_});
        return server_->waitForLine("plix-relay listening on " + relay_, 10s) != "";
    }

    // Waits, at most 20 s, until pid has written at least bytes.
    static bool waitForWrites(pid_t pid, std::uint64_t bytes) {
        for (int i = 0; i < 20000 && bytesWritten(pid) < bytes; ++i) std::this_thread::sleep_for(1ms);
        return bytesWritten(pid) >= bytes;
    }

    // Cuts the relay under a transfer: once the receiver has written
    // cutAfter bytes it is stopped, so that the stream is surely in flight,
    // the relay is killed and started again, and the receiver goes on.
    void cutTheRelay(plixProcess& receiver, std::uint64_t cutAfter) {
        ASSERT_TRUE(waitForWrites(receiver.pid(), cutAfter));
        ::kill(receiver.pid(), SIGSTOP);
        ASSERT_TRUE(restartRelay(500ms));
        ::kill(receiver.pid(), SIGCONT);
    }

    struct bothEnds {
        std::unique_ptr<plixProcess> sender, receiver;
    };
    // Starts sending a file at code, each end given the reconnect limit, and
    // kills the relay for good under the stream once it is surely in flight.
    bothEnds loseTheRelayUnder(const std::string& code, const std::string& limit) {
        writeFile(path("in"), pattern(48 << 20, 4));
        bothEnds ends;
        ends.receiver = std::make_unique<plixProcess>(
            dir_, std::vector<std::string>{"receive", "--relay", relay_, "--reconnect-limit", limit, code, path("out")});
        EXPECT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        ends.sender = std::make_unique<plixProcess>(
            dir_, std::vector<std::string>{"send", "--relay", relay_, "--reconnect-limit", limit, code, path("in")});
        EXPECT_TRUE(waitForWrites(ends.receiver->pid(), 8 << 20));
        ::kill(ends.receiver->pid(), SIGSTOP);
        server_.reset();
        ::kill(ends.receiver->pid(), SIGCONT);
        return ends;
    }
};

// The relay restarts in the middle of a file and of a folder: both ends
// reconnect by themselves, on a relay code of their own, and the transfer
// completes byte for byte.
TEST_F(PlixResume, ARelayRestartedMidStreamIsReconnectedAndTheTransferCompletes) {
    ASSERT_TRUE(startRelay());
    const std::string file = pattern(48 << 20, 3);
    writeFile(path("in"), file);
    std::filesystem::create_directory(path("tree"));
    for (int i = 0; i < 6; ++i) writeFile(path("tree/f" + std::to_string(i)), pattern(8 << 20, 10 + i));
    std::filesystem::create_directory(path("into"));
    struct caseRow {
        const char* name;
        std::string input, output;
    } cases[] = {
        {"a file", path("in"), path("out")},
        {"a folder", path("tree"), path("into")},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string code = "71000" + std::to_string(serial++) + "-1234-5678";
        plixProcess receiver(dir_, {"receive", "--relay", relay_, "--yes", "--reconnect-limit", "30", code, c.output});
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        plixProcess sender(dir_, {"send", "--relay", relay_, "--reconnect-limit", "30", code, c.input});
        cutTheRelay(receiver, 8 << 20);
        EXPECT_EQ(sender.waitExit(60s), 0) << sender.stderrText();
        EXPECT_EQ(receiver.waitExit(60s), 0) << receiver.stderrText();
        for (const std::string& said : {sender.stderrText(), receiver.stderrText()}) {
            EXPECT_NE(said.find(pc::texts::fill(pc::texts::reconnecting, "1")), npos) << said;
            EXPECT_NE(said.find("plix: reconnected; going on from "), npos) << said;
        }
        EXPECT_NE(server_->waitForLine("relay closed between"), "") << "the later attempt paired at the new relay";
        EXPECT_EQ(server_->countLines("pair " + code.substr(0, 6)), 0) << "the first code is not used again";
    }
    EXPECT_TRUE(readFile(path("out")) == file);
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(readFile(path("into/tree/f" + std::to_string(i))) == pattern(8 << 20, 10 + i)) << i;
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"in", "into", "out", "tree"}));
}

// With --json the reconnection is an event, and the rest of the run is
// events as ever: each line of standard error one object.
TEST_F(PlixResume, AReconnectionIsAnEventForPrograms) {
    ASSERT_TRUE(startRelay());
    const std::string file = pattern(48 << 20, 6);
    writeFile(path("in"), file);
    const std::string code = "710009-1234-5678";
    plixProcess receiver(dir_, {"receive", "--json", "--relay", relay_, "--reconnect-limit", "30", code, path("out")});
    ASSERT_NE(server_->waitForLine("receiver joined pair 710009"), "");
    plixProcess sender(dir_, {"send", "--relay", relay_, "--reconnect-limit", "30", code, path("in")});
    cutTheRelay(receiver, 8 << 20);
    EXPECT_EQ(sender.waitExit(60s), 0) << sender.stderrText();
    ASSERT_EQ(receiver.waitExit(60s), 0) << receiver.stderrText();
    EXPECT_TRUE(readFile(path("out")) == file);
    const std::regex time(R"re("time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z")re");
    const std::regex reconnecting(R"re(\{"event":"reconnecting","time":"[^"]+","attempt":[1-9][0-9]*\})re");
    std::vector<std::string> kinds;
    std::istringstream lines(receiver.stderrText());
    for (std::string line; std::getline(lines, line);) {
        std::smatch kind;
        ASSERT_TRUE(std::regex_search(line, kind, std::regex(R"re(^\{"event":"([a-z]+)",)re"))) << line;
        EXPECT_TRUE(std::regex_search(line, time)) << line;
        if (kinds.empty() || kinds.back() != kind[1]) kinds.push_back(kind[1]);
        if (kind[1] == "reconnecting") {
            EXPECT_TRUE(std::regex_match(line, reconnecting)) << line;
        }
    }
    ASSERT_NE(std::find(kinds.begin(), kinds.end(), "reconnecting"), kinds.end()) << receiver.stderrText();
    EXPECT_EQ(kinds.front(), "paired");
    EXPECT_EQ(kinds.back(), "done");
}

// A relay that does not come back within the limit: both ends give up with
// the status of their own, which says the same command resumes.
TEST_F(PlixResume, ARelayGoneForLongerThanTheLimitEndsAsInterrupted) {
    ASSERT_TRUE(startRelay());
    auto [senderEnd, receiverEnd] = loseTheRelayUnder("720001-1234-5678", "2");
    plixProcess &sender = *senderEnd, &receiver = *receiverEnd;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sender.waitExit(20s), 12) << sender.stderrText();
    EXPECT_EQ(receiver.waitExit(20s), 12) << receiver.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    for (const std::string& said : {sender.stderrText(), receiver.stderrText()})
        EXPECT_NE(said.find("plix: interrupted: the connection could not be resumed within 2 seconds; run the same "
                            "command again to resume"),
                  npos)
            << said;
}

// A signal while both ends try to reconnect ends each at once: the transfer
// is given up, not kept, and nothing of it is left.
TEST_F(PlixResume, ASignalWhileReconnectingEndsTheTransferAndKeepsNothing) {
    ASSERT_TRUE(startRelay());
    auto [senderEnd, receiverEnd] = loseTheRelayUnder("720002-1234-5678", "60");
    plixProcess &sender = *senderEnd, &receiver = *receiverEnd;
    const std::string reconnecting = pc::texts::fill(pc::texts::reconnecting, "1");
    ASSERT_NE(sender.waitForLine(reconnecting), "") << sender.stderrText();
    ASSERT_NE(receiver.waitForLine(reconnecting), "") << receiver.stderrText();
    std::this_thread::sleep_for(700ms);  // into the back-off between two tries
    const auto start = std::chrono::steady_clock::now();
    ::kill(sender.pid(), SIGINT);
    ::kill(receiver.pid(), SIGTERM);
    EXPECT_EQ(sender.waitExit(5s), 130) << sender.stderrText();
    EXPECT_EQ(receiver.waitExit(5s), 143) << receiver.stderrText();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"in"}));
    EXPECT_TRUE(!std::filesystem::exists(path("plix-state/plix")) ||
                std::filesystem::is_empty(path("plix-state/plix")));
}

// The test plays the receiver through the real relay. After a first break
// it keys attempt 1 with the sender and then hangs up before anything more:
// to the sender, exactly as if its confirmation had been lost, so it cannot
// tell whether the receiver is at attempt 1 or 2. The receiver comes back at
// 1, and the sender, trying both in turn, meets it there and goes on from
// the receiver's offset.
TEST_F(PlixResume, ASenderUnsureWhetherItsConfirmationArrivedStillMeetsTheReceiver) {
    ASSERT_TRUE(startRelay());
    const std::string data = pattern(8 << 20, 9);
    writeFile(path("in"), data);
    plixProcess sender(dir_, {"send", "--relay", relay_, "--device-id", "s", "--reconnect-limit", "30",
                              "760001-0000-0000", path("in")});
    ASSERT_NE(server_->waitForLine("sender joined pair 760001"), "");
    pc::relayLink first = joinAs(port_, "receiver", "760001", "s");
    auto agreed = pc::receiverHandshake(first, wholeCode("760001"));
    ASSERT_EQ(agreed.status, pc::exitStatus::ok) << agreed.message;
    pc::sealedChannel channel(*agreed.keys, pc::side::receiver);
    std::string got;
    char buf[65536];
    while (got.size() < (1 << 20)) {
        const ssize_t n = first.readSome(buf, sizeof buf);
        ASSERT_GT(n, 0);
        std::string_view input(buf, static_cast<std::size_t>(n));
        for (auto step = channel.in.next(input); step.used > 0; step = channel.in.next(input)) {
            input.remove_prefix(step.used);
            got.append(step.data);
        }
    }
    const streamHeader header = channel.in.header();
    first = pc::relayLink();

    const pc::attemptSecrets one = pc::deriveAttempt(agreed.keys->resume, pc::streamVersion, 1);
    const pc::pakeInputs inputs{one.password.view(), one.relayCode};
    {
        pc::relayLink keyed = joinAs(port_, "receiver", one.relayCode, "s");
        ASSERT_EQ(pc::receiverHandshake(keyed, inputs).status, pc::exitStatus::ok);
    }
    const auto gone = std::chrono::steady_clock::now();
    pc::relayLink again = joinAs(port_, "receiver", one.relayCode, "s");
    EXPECT_LT(std::chrono::steady_clock::now() - gone, 10s) << "the sender came back to attempt 1";
    auto rekeyed = pc::receiverHandshake(again, inputs);
    ASSERT_EQ(rekeyed.status, pc::exitStatus::ok) << rekeyed.message;
    pc::sealedChannel resumed(*rekeyed.keys, pc::side::receiver, agreed.keys->transfer, 0);
    ASSERT_TRUE(again.writeAll(resumed.out.resume(got.size())));
    resumed.in.continueAt(header, got.size());
    got += readSealed(again, resumed.in);
    EXPECT_TRUE(resumed.in.complete()) << resumed.in.fault();
    EXPECT_TRUE(got == data);
    ASSERT_TRUE(again.writeAll(resumed.out.verdict(true)));
    EXPECT_EQ(sender.waitExit(30s), 0) << sender.stderrText();
}

// The state folder and the files kept in it, with their modes.
std::vector<std::pair<std::string, unsigned>> keptModes(const std::string& folder) {
    std::vector<std::pair<std::string, unsigned>> out;
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return out;
    out.emplace_back(".", st.st_mode & 07777);
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        ::stat(entry.path().c_str(), &st);
        const std::string name = entry.path().filename();
        out.emplace_back(name.substr(0, name.find('-') + 1), st.st_mode & 07777);
    }
    std::sort(out.begin(), out.end());
    return out;
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Either end SIGKILLed in the middle of a file, and its command run again:
// the transfer goes on where the receiver's journal stands, at a derived
// code, and the part file becomes the file. Meanwhile the state is the
// owner's alone.
TEST_F(PlixResume, AnEndKilledMidStreamGoesOnWhenItsCommandRunsAgain) {
    ASSERT_TRUE(startRelay());
    const std::string data = pattern(48 << 20, 5);
    writeFile(path("in"), data);
    const std::string state = path("plix-state/plix");
    for (const bool killReceiver : {true, false}) {
        SCOPED_TRACE(killReceiver ? "the receiver killed" : "the sender killed");
        const std::string code = killReceiver ? "730001-1234-5678" : "730002-1234-5678";
        const std::vector<std::string> receive = {"receive", "--relay", relay_,     "--reconnect-limit",
                                                  "30",      code,      path("out")};
        const std::vector<std::string> send = {"send", "--relay", relay_, "--reconnect-limit", "30", code, path("in")};
        auto receiver = std::make_unique<plixProcess>(dir_, receive);
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        auto sender = std::make_unique<plixProcess>(dir_, send);
        ASSERT_TRUE(waitForWrites(receiver->pid(), 16 << 20));
        auto& killed = killReceiver ? receiver : sender;
        ::kill(killed->pid(), SIGKILL);
        EXPECT_EQ(killed->waitExit(), 128 + SIGKILL);
        EXPECT_EQ(keptModes(state),
                  (std::vector<std::pair<std::string, unsigned>>{{".", 0700}, {"receive-", 0600}, {"send-", 0600}}));
        EXPECT_EQ(modeOf(path("out.plix-part")), 0600u);
        EXPECT_EQ(modeOf(path("out.plix-part.journal")), 0600u);
        EXPECT_EQ(readFile(path("out.plix-part.journal")).find("secret"), npos);
        killed = std::make_unique<plixProcess>(dir_, killReceiver ? receive : send);
        EXPECT_EQ(sender->waitExit(60s), 0) << sender->stderrText();
        EXPECT_EQ(receiver->waitExit(60s), 0) << receiver->stderrText();
        EXPECT_NE(killed->stderrText().find("plix: going on with the transfer kept in " + state + "/"), npos)
            << killed->stderrText();
        EXPECT_TRUE(readFile(path("out")) == data);
        EXPECT_EQ(dataFiles(), (std::vector<std::string>{"in", "out"}));
        EXPECT_EQ(keptModes(state), (std::vector<std::pair<std::string, unsigned>>{{".", 0700}}));
        std::filesystem::remove(path("out"));
    }
}

// A folder, either end SIGKILLed in the middle of it and its command run
// again, or the sender killed and one of its entries changed meanwhile: the
// archive goes on from the receiver's journal, or from the entry that changed
// when it comes before it, or starts over (said) when what changed changes
// the manifest, and the folder
// arrives as the input is then, modes and links too. Nothing is in the
// destination before the end, and the receiver run again reads back next to
// nothing of what it had stored.
TEST_F(PlixResume, AFolderGoesOnAfterAnEndIsKilledAndItsCommandRunsAgain) {
    ASSERT_TRUE(startRelay());
    const std::string state = path("plix-state/plix");
    struct caseRow {
        const char* name;
        bool killReceiver;
        int changed;  // the file rewritten between the attempts, -1 none
        std::size_t size;  // its new size
        bool startsOver;
        bool goesBack;  // to the changed entry
    } cases[] = {
        {"the receiver killed", true, -1, 0, false, false},
        {"the sender killed", false, -1, 0, false, false},
        {"an entry after the receiver's offset changed", false, 5, 8 << 20, false, false},
        {"an entry before it changed", false, 1, 8 << 20, false, true},
        {"an entry grown", false, 5, (8 << 20) + 5, true, false},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(path("tree"));
        std::filesystem::remove_all(path("into"));
        std::filesystem::create_directories(path("tree/sub"));
        std::filesystem::create_directory(path("into"));
        for (int i = 0; i < 6; ++i) writeFile(path("tree/f" + std::to_string(i)), pattern(8 << 20, 20 + i));
        ::chmod(path("tree/f1").c_str(), 0640);
        ::chmod(path("tree/sub").c_str(), 0750);
        writeFile(path("tree/sub/small"), "small");
        std::filesystem::create_symlink("../f0", path("tree/sub/link"));
        const std::string code = "75000" + std::to_string(serial++) + "-1234-5678";
        const std::vector<std::string> receive = {"receive",           "--relay", relay_, "--yes",
                                                  "--reconnect-limit", "30",      code,   path("into")};
        const std::vector<std::string> send = {"send", "--relay", relay_,      "--reconnect-limit",
                                               "30",   code,      path("tree")};
        auto receiver = std::make_unique<plixProcess>(dir_, receive);
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        auto sender = std::make_unique<plixProcess>(dir_, send);
        ASSERT_TRUE(waitForWrites(receiver->pid(), 20 << 20));
        auto& killed = c.killReceiver ? receiver : sender;
        ::kill(killed->pid(), SIGKILL);
        EXPECT_EQ(killed->waitExit(), 128 + SIGKILL);
        EXPECT_FALSE(std::filesystem::exists(path("into/tree"))) << "nothing is placed before the end";
        if (c.changed >= 0) writeFile(path("tree/f" + std::to_string(c.changed)), pattern(c.size, 40));
        // What was on its way when the sender was killed is written by now.
        std::uint64_t before = bytesWritten(receiver->pid());
        for (int i = 0; i < 100 && !c.killReceiver; ++i) {
            std::this_thread::sleep_for(20ms);
            const std::uint64_t now = bytesWritten(receiver->pid());
            if (now == before && i >= 10) break;
            before = now;
        }
        killed = std::make_unique<plixProcess>(dir_, c.killReceiver ? receive : send);
        std::uint64_t readBack = 0, written = 0;  // by the receiver
        for (int i = 0; i < 60000 && std::filesystem::exists("/proc/" + std::to_string(receiver->pid()) + "/io") &&
                        !std::filesystem::exists(path("into/tree"));
             ++i) {
            readBack = std::max(readBack, ioCount(receiver->pid(), "read_bytes"));
            written = std::max(written, bytesWritten(receiver->pid()));
            std::this_thread::sleep_for(1ms);
        }
        EXPECT_EQ(sender->waitExit(60s), 0) << sender->stderrText();
        EXPECT_EQ(receiver->waitExit(60s), 0) << receiver->stderrText();
        EXPECT_NE(killed->stderrText().find("plix: going on with the transfer kept in " + state + "/"), npos)
            << killed->stderrText();
        EXPECT_EQ(sender->stderrText().find(pc::texts::fill(pc::texts::inputChangedSince, path("tree"))) != npos,
                  c.startsOver)
            << sender->stderrText();
        EXPECT_EQ(sender->stderrText().find(pc::texts::fill(pc::texts::inputChangedGoingBack, path("tree"))) != npos,
                  c.goesBack)
            << sender->stderrText();
        if (c.killReceiver) {
            EXPECT_LT(readBack, 1u << 20) << "the receiver reads back what it stored";
        }
        // 48 MiB in all, 20 of them before the kill.
        if (c.killReceiver)
            EXPECT_LT(written, 40u << 20) << "the receiver run again goes on from its journal";
        else if (c.startsOver)
            EXPECT_GT(written, 64u << 20) << "the archive is received again from its start";
        else if (c.goesBack)
            EXPECT_TRUE(written > (56u << 20) && written - before < (46u << 20))
                << written << " " << before << ": f1 and the entries after it, 40 MiB, are received again";
        else
            EXPECT_LT(written, 56u << 20) << "the archive goes on from the receiver's offset";
        for (int i = 0; i < 6; ++i) {
            const std::string name = "tree/f" + std::to_string(i);
            EXPECT_TRUE(readFile(path("into/" + name)) == readFile(path(name))) << name;
        }
        EXPECT_EQ(readFile(path("into/tree/sub/small")), "small");
        EXPECT_EQ(std::filesystem::read_symlink(path("into/tree/sub/link")), "../f0");
        EXPECT_EQ(modeOf(path("into/tree/f1")), 0640u);
        EXPECT_EQ(modeOf(path("into/tree/sub")), 0750u);
        std::vector<std::string> into;
        for (const auto& entry : std::filesystem::directory_iterator(path("into")))
            into.push_back(entry.path().filename());
        EXPECT_EQ(into, std::vector<std::string>{"tree"}) << "no staging folder is left";
        EXPECT_EQ(keptModes(state), (std::vector<std::pair<std::string, unsigned>>{{".", 0700}}));
    }
}

// The sender's input changed while the sender was stopped: it says so and
// sends the file again from its start, never the new bytes after the old.
TEST_F(PlixResume, AnInputChangedBetweenAttemptsIsSentAgainFromItsStart) {
    ASSERT_TRUE(startRelay());
    writeFile(path("in"), pattern(48 << 20, 6));
    const std::string code = "740001-1234-5678";
    plixProcess receiver(dir_, {"receive", "--relay", relay_, "--reconnect-limit", "30", code, path("out")});
    ASSERT_NE(server_->waitForLine("receiver joined pair 740001"), "");
    const std::vector<std::string> send = {"send", "--relay", relay_, "--reconnect-limit", "30", code, path("in")};
    auto sender = std::make_unique<plixProcess>(dir_, send);
    ASSERT_TRUE(waitForWrites(receiver.pid(), 16 << 20));
    ::kill(sender->pid(), SIGKILL);
    sender->waitExit();
    const std::string changed = pattern(40 << 20, 7);
    writeFile(path("in"), changed);
    sender = std::make_unique<plixProcess>(dir_, send);
    EXPECT_EQ(sender->waitExit(60s), 0) << sender->stderrText();
    EXPECT_EQ(receiver.waitExit(60s), 0) << receiver.stderrText();
    EXPECT_NE(sender->stderrText().find(pc::texts::fill(pc::texts::inputChangedSince, path("in"))), npos)
        << sender->stderrText();
    EXPECT_TRUE(readFile(path("out")) == changed);
}

// A kept transfer is forgotten by plix forget, with the receiver's part file,
// and once it has not been written for a day; a transfer then starts anew.
TEST_F(PlixResume, AKeptTransferIsForgottenWhenAskedOrOnceExpired) {
    ASSERT_TRUE(startRelay());
    writeFile(path("in"), pattern(48 << 20, 8));
    std::filesystem::create_directory(path("tree"));
    writeFile(path("tree/f"), pattern(48 << 20, 9));
    std::filesystem::create_directory(path("into"));
    const std::string state = path("plix-state/plix");
    auto interruptedTransfer = [&](const std::string& code, const std::string& input, const std::string& output) {
        plixProcess receiver(dir_, {"receive", "--relay", relay_, "--yes", code, output});
        EXPECT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        plixProcess sender(dir_, {"send", "--relay", relay_, code, input});
        EXPECT_TRUE(waitForWrites(receiver.pid(), 16 << 20));
        ::kill(sender.pid(), SIGKILL);
        ::kill(receiver.pid(), SIGKILL);
    };
    // A file's part file and a folder's staging folder go with their states.
    interruptedTransfer("750001-1234-5678", path("in"), path("out"));
    interruptedTransfer("750004-1234-5678", path("tree"), path("into"));
    EXPECT_EQ(keptModes(state).size(), 5u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path("into")), {}), 1) << "the staging folder";
    plixProcess forget(dir_, {"forget"});
    EXPECT_EQ(forget.waitExit(), 0);
    EXPECT_NE(forget.stderrText().find(pc::texts::fill(pc::texts::forgotten, "4")), npos) << forget.stderrText();
    EXPECT_EQ(keptModes(state).size(), 1u);
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"in", "into", "tree"}));
    EXPECT_TRUE(std::filesystem::is_empty(path("into")));

    interruptedTransfer("750002-1234-5678", path("in"), path("out"));
    EXPECT_EQ(keptModes(state).size(), 3u);
    const auto dayAgo = std::filesystem::file_time_type::clock::now() - 25h;
    for (const auto& entry : std::filesystem::directory_iterator(state))
        std::filesystem::last_write_time(entry.path(), dayAgo);
    plixProcess receiver(dir_, {"receive", "--relay", relay_, "750003-1234-5678", path("out")});
    ASSERT_NE(server_->waitForLine("receiver joined pair 750003"), "");
    plixProcess sender(dir_, {"send", "--relay", relay_, "750003-1234-5678", path("in")});
    EXPECT_EQ(sender.waitExit(60s), 0) << sender.stderrText();
    EXPECT_EQ(receiver.waitExit(60s), 0) << receiver.stderrText();
    for (const std::string& said : {sender.stderrText(), receiver.stderrText()})
        EXPECT_EQ(said.find("going on with the transfer kept"), npos) << said;
    EXPECT_TRUE(readFile(path("out")) == pattern(48 << 20, 8));
    EXPECT_EQ(keptModes(state).size(), 1u);
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"in", "into", "out", "tree"}));
}

}  // namespace
}  // namespace plix::test
