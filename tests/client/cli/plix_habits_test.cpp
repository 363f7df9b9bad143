// What makes plix fit scripts and habits, as a user meets it through the
// real binary: settings from the environment and the config file, no
// question when told, a text from standard input, --quiet; and a drawn code
// that another sender holds at the relay, drawn again before it is shown.
#include "client/cli/plix_dir_test.hpp"
#include "client/cli/plix_process.hpp"
#include "client/cli/pseudo_terminal.hpp"
#include "messages/texts.hpp"
#include "report/client_texts.hpp"
#include "session/session.hpp"
#include "session/session_link.hpp"
#include "support/client.hpp"
#include "support/server_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <thread>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
namespace pc = plix::client;
constexpr auto npos = std::string::npos;

class PlixHabits : public plixRelayTest {
protected:
    // A config file under its own XDG_CONFIG_HOME; the variable that finds it.
    std::string configHome(const std::string& name, std::string_view text) {
        // The plix/config part below the home is the path the messages in these tests name. The
        // name argument lets one test keep several homes apart, as the transfer test does with "r"
        // and "s". The result is a whole NAME=value entry, ready for the env list of with().
        const std::string home = path(name);
        std::filesystem::create_directories(home + "/plix");
        writeFile(home + "/plix/config", text);
        return "XDG_CONFIG_HOME=" + home;
    }
    // Used with a port from freePort(), so that dialing is expected to fail and the error text
    // names the port that was tried.
    static std::string deadRelay(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
};

// Launch settings for one run. With the defaults the run has no terminal named and standard input
// is /dev/null, which reads as end of file at once, so a run that reads it by mistake does not
// hang.
plixProcess::launch with(std::vector<std::string> env, std::string terminal = "", std::string stdinPath = "/dev/null") {
    plixProcess::launch how;
    how.env = std::move(env);
    how.terminal = std::move(terminal);
    how.stdinPath = std::move(stdinPath);
    return how;
}

// No relay runs here. Each source names a different port, and the port in the connection error
// tells which source won.
TEST_F(PlixHabits, TheRelayComesFromTheOptionThenTheEnvironmentThenTheConfigFile) {
    const std::uint16_t option = freePort(), variable = freePort(), file = freePort();
    const std::string config = configHome("conf", "# mine\nrelay = " + deadRelay(file) + "\n");
    const std::string env = std::string(pc::texts::relayVariable) + "=" + deadRelay(variable);
    struct caseRow {
        const char* name;
        bool withOption;
        std::vector<std::string> env;
        std::uint16_t dialed;
    } cases[] = {
        {"all three", true, {env, config}, option},
        {"the environment and the file", false, {env, config}, variable},
        {"the file alone", false, {config}, file},
    };
    // Each row drops the strongest source of the row before, so the next one in rank has to show:
    // option, then environment, then file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"send", "--text", "hi"};
        if (c.withOption) args.insert(args.end(), {"--relay", deadRelay(option)});
        plixProcess p(dir_, args, with(c.env));
        EXPECT_EQ(p.waitExit(), 3);
        // The ": " after the address ends the port number, so that a port such as 4001 does not
        // match a message about 40011.
        EXPECT_NE(p.stderrText().find("cannot connect to " + deadRelay(c.dialed) + ": "), npos) << p.stderrText();
    }
    // --help tells where each default came from.
    const std::string configPath = path("conf") + "/plix/config";
    struct helpRow {
        std::vector<std::string> env;
        std::string shown;
    } helps[] = {
        {{}, "(default: localhost:11883, built in)"},
        {{config}, "(default: " + deadRelay(file) + ", from " + configPath + " line 2)"},
        {{env, config}, "(default: " + deadRelay(variable) + ", from PLIX_RELAY)"},
        {{"PLIX_DEVICE_ID=desk"}, "(default: desk, from PLIX_DEVICE_ID)"},
    };
    // The text is looked for on standard output with status 0, as help that was asked for is a
    // result and not an error. The file row must name path and line, the others the variable or
    // "built in".
    for (const auto& h : helps) {
        plixProcess p(dir_, {"receive", "--help"}, with(h.env));
        EXPECT_EQ(p.waitExit(), 0);
        EXPECT_NE(p.stdoutText().find(h.shown), npos) << p.stdoutText();
    }
}

// Each end takes its relay from its config file and its device id from the
// highest source it has; each sees the other's.
TEST_F(PlixHabits, ATransferWithSettingsFromEachSource) {
    // The config files below contain relay_, so the relay has to be up before they are written.
    ASSERT_TRUE(startRelay());
    const std::string code = "402001-0000-0000";
    // The receiver has a device id in file and environment, the sender in all three sources. Each
    // losing value is a different word, so a wrong choice shows in the "paired with" line of the
    // other end.
    const std::string receiverConfig = configHome("r", "relay = " + relay_ + "\ndevice-id = from-file\n");
    const std::string senderConfig = configHome("s", "device-id = not-this\nrelay = " + relay_ + "\n");
    plixProcess receiver(dir_, {"receive", code}, with({"PLIX_DEVICE_ID=from-env", receiverConfig}));
    // The sender starts only once the relay has logged the receiver, which fixes the order in
    // which the two join.
    ASSERT_NE(server_->waitForLine("receiver joined pair 402001"), "");
    plixProcess sender(dir_, {"send", "--device-id", "from-option", "--text", "hi", code},
                       with({"PLIX_DEVICE_ID=not-this-either", senderConfig}));
    EXPECT_EQ(sender.waitExit(), 0) << sender.stderrText();
    EXPECT_EQ(receiver.waitExit(), 0) << receiver.stderrText();
    EXPECT_EQ(receiver.stdoutText(), "hi\n");
    EXPECT_NE(sender.stderrText().find("paired with \"from-env\""), npos) << sender.stderrText();
    EXPECT_NE(receiver.stderrText().find("paired with \"from-option\""), npos) << receiver.stderrText();
}

TEST_F(PlixHabits, ABadSettingIsAUsageErrorThatSaysWhereItCameFrom) {
    const std::string relay = deadRelay(freePort());
    const std::string conf = path("bad") + "/plix/config";
    struct caseRow {
        std::vector<std::string> env;
        std::string configText;  // "": no config file
        std::string told;
    } cases[] = {
        {{}, "relay = " + relay + "\nrelay " + relay + "\n", conf + " line 2: not a key = value line"},
        {{}, "code = 826918-4021-3377\n", conf + " line 1: " + pc::texts::configHoldsCode},
        {{}, "colour = blue\n", conf + " line 1: unknown key colour"},
        {{"PLIX_RELAY=nowhere"}, "", "the relay address from PLIX_RELAY must be HOST:PORT or [IPv6]:PORT: nowhere"},
        {{}, "relay = nowhere\n", "the relay address from " + conf + " line 1 must be HOST:PORT"},
        {{"PLIX_DEVICE_ID=" + std::string(2000, 'd')}, "", "the device id from PLIX_DEVICE_ID is longer than 1024"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.told);
        // The rows share one config path, so the file of the row before is removed first. A row
        // with empty configText then runs with neither a file nor an XDG_CONFIG_HOME entry of its
        // own.
        std::filesystem::remove_all(path("bad"));
        std::vector<std::string> env = c.env;
        if (!c.configText.empty()) env.push_back(configHome("bad", c.configText));
        plixProcess p(dir_, {"receive", "826918-4021-3377", "-"}, with(env));
        EXPECT_EQ(p.waitExit(), 1);
        EXPECT_NE(p.stderrText().find(c.told), npos) << p.stderrText();
        EXPECT_NE(p.stderrText().find("Run with --help"), npos) << p.stderrText();
        // The middle group of the code must not turn up in the error. The code is on the command
        // line in each row and in the config file in the second, so both ways into the message are
        // covered.
        EXPECT_EQ(p.stderrText().find("4021"), npos) << p.stderrText();
    }
}

// With --no-input every place that would ask fails at once with the status
// of the answer no; a terminal is there, and shows nothing.
TEST_F(PlixHabits, NoInputAsksNothingWhereItWouldAsk) {
    {
        SCOPED_TRACE("the code");
        pseudoTerminal tty;
        // The terminal serves as standard input too, so a question could be asked and answered.
        // The relay address is dead: had plix dialed first, the status would be 3 as in the relay
        // test, not 1.
        plixProcess receiver(dir_, {"receive", "--no-input", "--relay", deadRelay(freePort()), "-"},
                             with({}, tty.path(), tty.path()));
        EXPECT_EQ(receiver.waitExit(), 1);
        EXPECT_NE(receiver.stderrText().find(pc::texts::noCodeNoInput), npos) << receiver.stderrText();
        EXPECT_EQ(tty.shown(), "");
    }
    {
        SCOPED_TRACE("a file named on the command line, before the relay is dialed");
        writeFile(path("kept"), "old");
        pseudoTerminal tty;
        plixProcess receiver(
            dir_, {"receive", "--no-input", "--relay", deadRelay(freePort()), "826918-4021-3377", path("kept")},
            with({}, tty.path(), tty.path()));
        // Status 9 instead of the 3 of a failed connection shows that the existing file was
        // noticed before dialing.
        EXPECT_EQ(receiver.waitExit(), 9);
        EXPECT_NE(receiver.stderrText().find(pc::texts::notReplacing), npos) << receiver.stderrText();
        EXPECT_EQ(receiver.stderrText().find(pc::texts::replacePrompt), npos) << receiver.stderrText();
        EXPECT_EQ(readFile(path("kept")), "old");
    }
    {
        SCOPED_TRACE("a name the sender gives, once paired");
        // This relay also serves the next block. A failed ASSERT leaves the whole test, not just
        // this block.
        ASSERT_TRUE(startRelay());
        std::filesystem::create_directories(path("into"));
        writeFile(path("into/a.txt"), "old");
        writeFile(path("a.txt"), "new");
        pseudoTerminal tty;
        // --yes takes the offer in advance, so the only question left is whether to replace
        // into/a.txt. Without it the run would end at the offer with status 11, as in the next
        // block.
        plixProcess receiver(dir_,
                             {"receive", "--no-input", "--yes", "--relay", relay_, "402002-0000-0000", path("into")},
                             with({}, tty.path(), tty.path()));
        ASSERT_NE(server_->waitForLine("receiver joined pair 402002"), "");
        plixProcess sender(dir_, {"send", "--relay", relay_, "402002-0000-0000", path("a.txt")});
        EXPECT_EQ(receiver.waitExit(), 9) << receiver.stderrText();
        // The sender ends with 6 whether the receiver declines over an existing file or over the
        // offer; only the receiver's own status, 9 or 11, tells the two apart.
        EXPECT_EQ(sender.waitExit(), 6) << sender.stderrText();
        EXPECT_EQ(receiver.stderrText().find(pc::texts::replacePrompt), npos) << receiver.stderrText();
        EXPECT_EQ(readFile(path("into/a.txt")), "old");
    }
    {
        SCOPED_TRACE("an offer, once paired");
        std::filesystem::create_directories(path("offered"));
        pseudoTerminal tty;
        // No --yes here, and the directory is empty, so the offer itself is the one thing to ask
        // about.
        plixProcess receiver(dir_, {"receive", "--no-input", "--relay", relay_, "402003-0000-0000", path("offered")},
                             with({}, tty.path(), tty.path()));
        ASSERT_NE(server_->waitForLine("receiver joined pair 402003"), "");
        plixProcess sender(dir_, {"send", "--relay", relay_, "402003-0000-0000", path("a.txt")});
        EXPECT_EQ(receiver.waitExit(), 11) << receiver.stderrText();
        EXPECT_EQ(sender.waitExit(), 6) << sender.stderrText();
        EXPECT_EQ(receiver.stderrText().find(pc::texts::acceptPrompt), npos) << receiver.stderrText();
        // Declining must leave no trace, not even an empty or partial file.
        EXPECT_TRUE(std::filesystem::is_empty(path("offered")));
    }
}

// The limit is 4096 bytes without one last LF. So 4096 letters and an LF, 4097 bytes in all, pass,
// while 4097 letters fail with or without the LF. The receiver prints the text with one LF at its
// end, whether the input had it or not.
TEST_F(PlixHabits, TextFromStandardInputHasTheLimitOfTheOption) {
    ASSERT_TRUE(startRelay());
    struct caseRow {
        const char* name;
        std::string input, printed;
    } cases[] = {
        {"a line from a pipe", "the door code is 4711\n", "the door code is 4711\n"},
        {"the longest, and its LF", std::string(4096, 't') + "\n", std::string(4096, 't') + "\n"},
        {"two lines without a last LF", "one\ntwo", "one\ntwo\n"},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each row, 402010 to 402012, so that the wait below cannot be met by the
        // join line of an earlier row.
        const std::string code = "40201" + std::to_string(serial++) + "-0000-0000";
        writeFile(path("text"), c.input);
        plixProcess receiver(dir_, {"receive", "--relay", relay_, code});
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        plixProcess sender(dir_, {"send", "--relay", relay_, "--text", "-", code}, path("text"));
        EXPECT_EQ(sender.waitExit(), 0) << sender.stderrText();
        EXPECT_EQ(receiver.waitExit(), 0) << receiver.stderrText();
        // Compared inside EXPECT_TRUE so that a failure prints the size and not thousands of
        // letters.
        EXPECT_TRUE(receiver.stdoutText() == c.printed) << receiver.stdoutText().size();
    }
    for (const std::string& tooLong :
         {std::string(4097, 't'), std::string(4097, 't') + "\n", std::string(100000, 't')}) {
        writeFile(path("text"), tooLong);
        // No receiver is needed, as the sender must give up by itself. Code 402019 is used by no
        // accepted row, which makes the count after the loop meaningful.
        plixProcess sender(dir_, {"send", "--relay", relay_, "--text", "-", "402019-0000-0000"}, path("text"));
        EXPECT_EQ(sender.waitExit(), 1);
        EXPECT_NE(sender.stderrText().find(pc::texts::fill(pc::texts::textTooLong, "4096")), npos)
            << sender.stderrText();
    }
    // A text that is too long is refused before the sender joins at the relay.
    EXPECT_EQ(server_->countLines("sender joined pair 402019"), 0);
}

TEST_F(PlixHabits, QuietShowsNothingButErrorsAndTheCodeItDrew) {
    ASSERT_TRUE(startRelay());
    // Large enough to be more than a single short message, and compared below without printing it
    // on failure.
    const std::string data(300000, 'q');
    writeFile(path("in"), data);
    plixProcess receiver(dir_, {"receive", "--quiet", "--relay", relay_, "402020-0000-0000", path("out")});
    ASSERT_NE(server_->waitForLine("receiver joined pair 402020"), "");
    plixProcess sender(dir_, {"send", "--quiet", "--relay", relay_, "402020-0000-0000", path("in")});
    EXPECT_EQ(sender.waitExit(), 0);
    EXPECT_EQ(receiver.waitExit(), 0);
    EXPECT_EQ(sender.stderrText(), "");
    EXPECT_EQ(receiver.stderrText(), "");
    EXPECT_TRUE(readFile(path("out")) == data);

    // Without a code on the command line the sender draws one, and must show it even with --quiet,
    // since the receiver cannot join without it.
    plixProcess drawing(dir_, {"send", "--quiet", "--relay", relay_, "--text", "hi"});
    const std::string shown = drawing.waitForLine("plix: code ");
    // Checked before the cut below: "plix: code " is 11 characters and the code 16, so the line
    // has 27 and substr(11) leaves just the code.
    ASSERT_EQ(shown.size(), std::string("plix: code 826918-4021-3377").size()) << shown;
    plixProcess taking(dir_, {"receive", "--quiet", "--relay", relay_, shown.substr(11)});
    EXPECT_EQ(drawing.waitExit(), 0);
    EXPECT_EQ(taking.waitExit(), 0);
    // The code line is all that the sender wrote: no pairing or progress messages around it.
    EXPECT_EQ(drawing.stderrText(), shown + "\n");
    EXPECT_EQ(taking.stdoutText(), "hi\n");

    plixProcess failing(dir_, {"send", "--quiet", "--relay", "127.0.0.1:" + std::to_string(freePort()), path("in")});
    EXPECT_EQ(failing.waitExit(), 3);
    EXPECT_NE(failing.stderrText().find("plix: cannot connect to "), npos) << failing.stderrText();
}

// The code the relay refuses as another sender's is never shown: plix draws
// again at once, a few times, and only the code the relay holds is shown.
class DrawnCodes : public plixRelayTest {
protected:
    // A sender of another session, waiting at the relay on relayCode.
    client squat(const std::string& relayCode) {
        // Speaks to the relay directly with one JSON line, giving only the first group of a code.
        // The caller has to keep the returned client, as its open connection is what holds the
        // pair.
        client c("127.0.0.1", port_);
        c.send(R"({"role":"sender","code":")" + relayCode +
               R"(","device_id":"other"})"
               "\n");
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        EXPECT_NE(server_->waitForLine("sender joined pair " + relayCode), "");
        return c;
    }

    // The relay's lines of needle once there are at least expected of them
    // (its log is read as it comes), or after 5 s.
    int joinsLogged(const std::string& needle, int expected) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // The count is returned as it stands, so both too few lines after the deadline and more
        // than expected fail the caller's comparison.
        while (server_->countLines(needle) < expected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        return server_->countLines(needle);
    }

    // runSend in this process with codes drawn from draws in turn; its
    // messages on standard error.
    std::pair<pc::exitStatus, std::string> sendDrawing(std::vector<std::string> draws, int& drawn) {
        // Calling runSend directly instead of starting the binary lets the test put its own
        // drawCode into the options.
        pc::sessionOptions options;
        options.relay = {"127.0.0.1", std::to_string(port_)};
        options.deviceId = "drawing";
        options.text = "hi";
        // The list is copied into the function, while drawn is the caller's counter and tells
        // afterwards how often a code was asked for. One draw too many makes at() throw, and a
        // malformed code makes std::get throw.
        options.drawCode = [draws, &drawn]() -> std::optional<pc::pairingCode> {
            return std::get<pc::pairingCode>(pc::pairingCode::parse(draws.at(std::size_t(drawn++))));
        };
        // Capture has to start before runSend and is ended by GetCapturedStderr, which hands over
        // what was written in between.
        testing::internal::CaptureStderr();
        const pc::exitStatus status = pc::runSend(options);
        return {status, testing::internal::GetCapturedStderr()};
    }
};

TEST_F(DrawnCodes, ATakenCodeIsDrawnAgainBeforeItIsShown) {
    ASSERT_TRUE(startRelay());
    client other = squat("403001");
    // The receiver waits on the second code in the list, so the transfer completes only if plix
    // moves on from 403001 to 403002.
    plixProcess receiver(dir_, {"receive", "--relay", relay_, "403002-0000-0000"});
    ASSERT_NE(server_->waitForLine("receiver joined pair 403002"), "");
    int drawn = 0;
    auto [status, told] = sendDrawing({"403001-1111-1111", "403002-0000-0000", "403003-0000-0000"}, drawn);
    EXPECT_EQ(status, pc::exitStatus::ok) << told;
    // 403001 is refused and 403002 is held, so the third code stays unused. It is there so that a
    // needless extra draw shows as a count of 3.
    EXPECT_EQ(drawn, 2);
    EXPECT_EQ(told.find("403001"), npos) << told;
    EXPECT_TRUE(told.starts_with("plix: code 403002-0000-0000\n")) << told;
    EXPECT_EQ(receiver.waitExit(), 0) << receiver.stderrText();
    EXPECT_EQ(receiver.stdoutText(), "hi\n");
    // The relay logs a join for the refused attempt too: one line from the waiting sender, one
    // from plix. This proves that the first code really was tried.
    EXPECT_EQ(joinsLogged("sender joined pair 403001", 2), 2) << server_->stderrText();
    EXPECT_TRUE(other.staysSilent(100ms)) << "the waiting sender was disturbed";
}

TEST_F(DrawnCodes, AfterAFewTakenCodesTheRelaysRefusalIsTheOutcome) {
    ASSERT_TRUE(startRelay());
    client other = squat("403011");
    int drawn = 0;
    // Every draw gives the taken pair. The three spare entries let a run that draws too often fail
    // on the count below instead of on an exception from at().
    auto [status, told] = sendDrawing(std::vector<std::string>(pc::drawTries + 3, "403011-1111-1111"), drawn);
    EXPECT_EQ(status, pc::exitStatus::refused);
    EXPECT_EQ(drawn, pc::drawTries);
    // Compared as a whole: no code line and no message for the earlier refusals, just the last
    // one.
    EXPECT_EQ(told, "plix: relay: " + plix::fmt(plix::texts::senderAlreadyJoined, "403011") + "\n");
    // One join from the waiting sender and one for each draw, so each drawn code did go to the
    // relay.
    EXPECT_EQ(joinsLogged("sender joined pair 403011", 1 + pc::drawTries), 1 + pc::drawTries);
    EXPECT_TRUE(other.staysSilent(100ms));
}

TEST_F(DrawnCodes, ACodeTheUserGaveIsRefusedNotRedrawn) {
    ASSERT_TRUE(startRelay());
    client other = squat("403021");
    // Only the first group matches the waiting sender's pair, and that is enough for the relay to
    // refuse.
    plixProcess sender(dir_, {"send", "--relay", relay_, "--text", "hi", "403021-1111-1111"});
    EXPECT_EQ(sender.waitExit(), 4);
    EXPECT_EQ(sender.stderrText(), "plix: relay: " + plix::fmt(plix::texts::senderAlreadyJoined, "403021") + "\n");
    // The needle names no pair, so a redraw under any other code would be counted too. Two lines
    // mean the waiting sender and a single attempt.
    EXPECT_EQ(joinsLogged("sender joined pair ", 2), 2) << server_->stderrText();
}

}  // namespace
}  // namespace plix::test
