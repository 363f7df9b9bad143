// Where plix takes the code from: the argument, PLIX_CODE, or the terminal,
// as a user meets it, the real binary with the real relay where pairing is
// the proof and with none where plix must stop before dialing.
#include "cli/code_source.hpp"
#include "client/cli/plix_dir_test.hpp"
#include "client/cli/plix_process.hpp"
#include "client/cli/pseudo_terminal.hpp"
#include "report/client_texts.hpp"
#include "session/relay_link.hpp"
#include "support/server_process.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
namespace pc = plix::client;
constexpr auto npos = std::string::npos;

std::string codeEnv(const std::string& code) { return std::string(pc::texts::codeVariable) + "=" + code; }

plixProcess::launch with(std::vector<std::string> env, std::string terminal = "") {
    plixProcess::launch how;
    how.env = std::move(env);
    how.terminal = std::move(terminal);
    return how;
}

class PlixCli : public plixRelayTest {
protected:
    // A relay address where nobody listens: plix must stop before dialing it.
    std::string noRelay() const { return "127.0.0.1:" + std::to_string(freePort()); }

    // Sends data with the code as the argument to receiver, which has joined,
    // and checks that it arrived in out.
    void sendTo(plixProcess& receiver, const std::string& code, const std::string& out) {
        const std::string data = pattern(300000, 7);
        writeFile(path("in"), data);
        plixProcess sender(dir_, {"send", "--relay", relay_, code, path("in")});
        EXPECT_EQ(sender.waitExit(), 0) << sender.stderrText();
        EXPECT_EQ(receiver.waitExit(), 0) << receiver.stderrText();
        EXPECT_TRUE(readFile(out) == data);
    }
};

TEST_F(PlixCli, CodeFromTheEnvironmentPairsBothEndsAndIsWipedFromIt) {
    ASSERT_TRUE(startRelay());
    const std::string code = "826918-4021-3377";
    const std::string data = pattern(500000, 3);
    writeFile(path("in"), data);
    plixProcess receiver(dir_, {"receive", "--relay", relay_, path("out")}, with({codeEnv(code)}));
    const std::string joined = server_->waitForLine("receiver joined pair ");
    EXPECT_NE(joined.find("receiver joined pair 826918 from 127.0.0.1:"), npos) << joined;
    // What other processes of the user could read of it is gone.
    EXPECT_EQ(readFile("/proc/" + std::to_string(receiver.pid()) + "/environ").find("4021"), npos);
    plixProcess sender(dir_, {"send", "--relay", relay_, path("in")}, with({codeEnv(code)}));
    EXPECT_EQ(sender.waitExit(), 0) << sender.stderrText();
    EXPECT_EQ(receiver.waitExit(), 0) << receiver.stderrText();
    EXPECT_TRUE(readFile(path("out")) == data);
    EXPECT_EQ(sender.stderrText().find("plix: code "), npos) << "a code was drawn: " << sender.stderrText();
    EXPECT_EQ(server_->stderrText().find("4021"), npos) << server_->stderrText();
}

TEST_F(PlixCli, PromptOnTheTerminalTakesTheCodeAndAsksAgainOnce) {
    ASSERT_TRUE(startRelay());
    pseudoTerminal tty;
    // Standard input stays /dev/null: the code comes from the terminal.
    plixProcess receiver(dir_, {"receive", "--relay", relay_, path("out")}, with({}, tty.path()));
    ASSERT_TRUE(tty.waitFor(pc::texts::codePrompt));
    tty.type("826918-4021-337\n");  // a digit short
    ASSERT_TRUE(tty.waitFor("plix: the code must be fourteen digits, as 826918-4021-3377"));
    ASSERT_TRUE(tty.waitFor(pc::texts::codePrompt));
    tty.type(" 826918 4021 3377 \n");
    ASSERT_NE(server_->waitForLine("receiver joined pair 826918"), "");
    sendTo(receiver, "826918-4021-3377", path("out"));
    EXPECT_EQ(receiver.stderrText().find(pc::texts::codePrompt), npos) << "the prompt went to standard error";
}

TEST_F(PlixCli, AnswersThatEndTheDialog) {
    const std::string relayOnly = pc::texts::fill(pc::texts::relayCodeOnlyFrom, pc::texts::codeTyped);
    const std::string malformed = pc::texts::fill(pc::texts::badCodeFrom, pc::texts::codeTyped);
    struct caseRow {
        const char* name;
        std::vector<std::string> answers;
        std::string told;
    } cases[] = {
        {"the relay's six digits twice", {"826918\n", "826918\n"}, relayOnly},
        {"malformed, then the relay's six digits", {"82691840213377x\n", "826918\n"}, relayOnly},
        {"malformed twice", {"826918-4021\n", "826918-4021-33771\n"}, malformed},
        {"an overlong line", {std::string(300, '1') + "\n", "\n"}, malformed},
        {"the end of input", {"\x04"}, pc::texts::codeNotTyped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pseudoTerminal tty;
        plixProcess receiver(dir_, {"receive", "--relay", noRelay(), "-"}, with({}, tty.path()));
        for (const auto& answer : c.answers) {
            ASSERT_TRUE(tty.waitFor(pc::texts::codePrompt));
            tty.type(answer);
        }
        EXPECT_EQ(receiver.waitExit(), 1);
        EXPECT_NE(receiver.stderrText().find(c.told), npos) << receiver.stderrText();
        EXPECT_NE(receiver.stderrText().find("Run with --help"), npos) << receiver.stderrText();
    }
}

TEST_F(PlixCli, TheArgumentComesBeforeTheEnvironmentWhichComesBeforeTheTerminal) {
    ASSERT_TRUE(startRelay());
    struct caseRow {
        const char* name;
        std::vector<std::string> args;  // after the relay option
        std::vector<std::string> env;
        std::string relayCode;  // whose hello reaches the relay
    } cases[] = {
        {"receive: the argument over PLIX_CODE",
         {"receive", "111111-1111-1111", "-"},
         {codeEnv("211111-1111-1111")},
         "111111"},
        {"receive: the argument over a malformed PLIX_CODE",
         {"receive", "121111-1111-1111"},
         {codeEnv("12")},
         "121111"},
        {"receive: PLIX_CODE over the terminal", {"receive"}, {codeEnv("131111-1111-1111")}, "131111"},
        {"send: the argument over PLIX_CODE", {"send", "141111-1111-1111"}, {codeEnv("241111-1111-1111")}, "141111"},
        {"send: PLIX_CODE over a drawn code", {"send"}, {codeEnv("151111-1111-1111")}, "151111"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pseudoTerminal tty;
        std::vector<std::string> args{c.args[0], "--relay", relay_};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        plixProcess party(dir_, args, with(c.env, tty.path()));
        const std::string role = c.args[0] == "send" ? "sender" : "receiver";
        ASSERT_NE(server_->waitForLine(role + " joined pair " + c.relayCode), "");
        EXPECT_EQ(party.stderrText().find("plix: code "), npos) << party.stderrText();
        EXPECT_EQ(tty.shown(), "");
    }
    EXPECT_EQ(server_->countLines("joined pair 2"), 0) << server_->stderrText();
}

// A code given as an argument is gone from the process list once plix has
// read it, and the process holding it cannot be dumped or read by others of
// its user: its /proc files (mem among them) belong to root, also when it
// runs as another user.
TEST_F(PlixCli, AnArgumentCodeLeavesTheProcessListAndTheProcessIsNotDumpable) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run plix as another user";
    ASSERT_TRUE(startRelay());
    constexpr uid_t nobody = 65534;
    plixProcess::launch how;
    how.wrapper = asUser(nobody);
    plixProcess receiver(dir_, {"receive", "--relay", relay_, "826919-4021-3377", "-"}, how);
    ASSERT_NE(server_->waitForLine("receiver joined pair 826919"), "");
    const std::string proc = "/proc/" + std::to_string(receiver.pid());
    const std::string cmdline = readFile(proc + "/cmdline");
    EXPECT_NE(cmdline.find("receive"), npos) << pc::printable(cmdline);
    EXPECT_EQ(cmdline.find("4021"), npos) << pc::printable(cmdline);
    EXPECT_EQ(cmdline.find("3377"), npos) << pc::printable(cmdline);
    struct stat st {};
    ASSERT_EQ(::stat((proc + "/mem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "the process is dumpable";
}

TEST_F(PlixCli, NoCodeFromAnywhereOrAFaultyOneIsAUsageError) {
    const std::string relay = noRelay();
    const auto fromVariable = [](const char* format) { return pc::texts::fill(format, pc::texts::codeVariable); };
    const auto fromArgument = [](const char* format) { return pc::texts::fill(format, pc::texts::codeArgument); };
    struct caseRow {
        std::vector<std::string> args;  // after the relay option
        std::vector<std::string> env;
        std::string told;
    } cases[] = {
        {{"receive"}, {}, pc::texts::noCode},
        {{"receive", "out"}, {}, pc::texts::noCode},  // a lone FILE
        {{"receive"}, {codeEnv("")}, pc::texts::noCode},  // an empty PLIX_CODE is none
        {{"receive"}, {codeEnv("314159")}, fromVariable(pc::texts::relayCodeOnlyFrom)},
        {{"send", "-"}, {codeEnv("314159")}, fromVariable(pc::texts::relayCodeOnlyFrom)},
        {{"receive", "out"}, {codeEnv("314159-2653-58")}, fromVariable(pc::texts::badCodeFrom)},
        {{"send"}, {codeEnv("314159-2653-58")}, fromVariable(pc::texts::badCodeFrom)},
        // A lone argument of a code's characters is a code, and must be whole.
        {{"receive", "314159-2653-589"}, {codeEnv("314159-2653-5897")}, fromArgument(pc::texts::badCodeFrom)},
        {{"send", "314159 2653"}, {}, fromArgument(pc::texts::badCodeFrom)},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{c.args[0], "--relay", relay};
        args.insert(args.end(), c.args.begin() + 1, c.args.end());
        SCOPED_TRACE(testing::PrintToString(args) + " " + testing::PrintToString(c.env));
        plixProcess p(dir_, args, with(c.env));
        EXPECT_EQ(p.waitExit(), 1);
        const std::string err = p.stderrText();
        EXPECT_NE(err.find(c.told + "\n"), npos) << err;
        EXPECT_NE(err.find("Run with --help"), npos) << err;
        // What was given is never repeated: it may be the secret but for one digit.
        EXPECT_EQ(err.find("2653"), npos) << err;
    }
}

TEST(CodeSource, ALoneArgumentIsTheCodeByItsCharacters) {
    struct caseRow {
        const char* argument;
        bool code;
    } cases[] = {
        {"826918-4021-3377", true},
        {"82691840213377", true},
        {"826918 4021 3377", true},
        {"826918", true},
        {"1", true},  // too short to be a code, but meant as one
        {"./826918", false},
        {"826918.bin", false},
        {"-", false},
        {"---", false},
        {"", false},
        {"out", false},
    };
    for (const auto& c : cases) EXPECT_EQ(pc::meantAsCode(c.argument), c.code) << '"' << c.argument << '"';
}

}  // namespace
}  // namespace plix::test
