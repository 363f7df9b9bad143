// plix as its users run it: the real binary against the real relay, or
// against a stand-in that plays one side or gives one reply.
#include "client/plix_process.hpp"
#include "client/stream.hpp"
#include "client_texts.hpp"
#include "messages/messages.hpp"
#include "messages/texts.hpp"
#include "pairing_code.hpp"
#include "relay_link.hpp"
#include "support/client.hpp"
#include "support/server_process.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
namespace pc = plix::client;  // plix::test::client is the test's TCP client
constexpr auto npos = std::string::npos;

// A relay that serves one client: takes its hello line, answers with reply
// (nothing if it is empty) and closes.
class fakeRelay {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname then reads back into
    // addr for port(). The socket already listens when the constructor returns, so a client that
    // connects before the thread runs waits in the backlog. On failure the test is marked failed,
    // port_ stays 0 and no thread is started; ASSERT macros cannot be used in a constructor.
    explicit fakeRelay(std::string reply) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread(&fakeRelay::serve, this, std::move(reply));
    }
    // The thread is joined before fd_ is closed, since serve may still be polling or accepting on
    // it. If no client ever came, the wait ends with the poll timeout in readable.
    ~fakeRelay() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    // The hello line the client sent, once the client has been served.
    std::string hello() {
        // Joining makes the thread's writes to hello_ visible here without a lock. The joinable
        // check lets the destructor, or a second call, come after this one.
        if (thread_.joinable()) thread_.join();
        return hello_;
    }

private:
    // Waits at most ten seconds, so a client that never connects or falls silent cannot hang the
    // test. A hangup also counts as readable; the recv that follows then returns 0 and ends the
    // loop in serve.
    static bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 10000) == 1;
    }

    // Runs on thread_ for a single client. Each early return leaves hello_ empty, which the
    // comparison in the test then reports.
    void serve(std::string reply) {
        if (!readable(fd_)) return;
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        // Reading byte by byte stops exactly at the newline. The newline is taken off the socket
        // but not stored, so hello() returns the line without it.
        char c;
        while (readable(conn) && ::recv(conn, &c, 1, 0) == 1 && c != '\n') hello_ += c;
        // MSG_NOSIGNAL turns a write to a client that has already gone into an error return;
        // otherwise SIGPIPE would kill the whole test process.
        if (!reply.empty()) ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(conn);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    // Written by the thread alone while it runs, and read only after the join in hello().
    std::string hello_;
    std::thread thread_;
};

// Gives each test its own temporary directory, which holds the input and output files as well as
// what plix prints, and starts a real relay only for the tests that call startRelay.
class PlixE2E : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char dir[] = "/tmp/plix-client-test-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // The files of the directory other than the captured output of plix.
    std::vector<std::string> dataFiles() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
            std::string name = entry.path().filename();
            // The captured output lies in the same directory under names that begin with "plix-";
            // a data file of a test must therefore not use that prefix.
            if (!name.starts_with("plix-")) names.push_back(name);
        }
        // Directory iteration has no fixed order; sorting lets the tests compare with a literal
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Reports failure by its result, so that the calling test can stop itself with ASSERT_TRUE; an
    // ASSERT in here would only leave this function.
    bool startRelay() {
        server_ = startServer(port_);
        relay_ = "127.0.0.1:" + std::to_string(port_);
        return server_ != nullptr;
    }

    std::string dir_;
    std::uint16_t port_ = 0;
    std::string relay_;
    std::unique_ptr<serverProcess> server_;
};

// A bar redrawn in place needs a carriage return or an escape sequence, so either byte in the
// captured text means that one was drawn.
bool showsNoProgressBar(const std::string& text) { return text.find('\r') == npos && text.find('\x1b') == npos; }

// Runs both ends through a real relay and checks the file, the directory, the messages of both
// sides and the relay's own log.
TEST_F(PlixE2E, FileArrivesByteForByteReplacingTheOldOne) {
    ASSERT_TRUE(startRelay());
    // 4 MiB + 123 = 4194304 + 123 = 4194427 bytes, the count both messages below must show. The
    // odd tail makes the last piece of the stream a short one.
    const std::string data = pattern((4 << 20) + 123, 1);
    writeFile(path("in"), data);
    writeFile(path("out"), "old content");

    plixProcess receiver(dir_, {"receive", "--relay", relay_, "--device-id", "phone", "123456-4021-3377", path("out")});
    // Waiting for the relay's log line fixes the order in which the two sides join; started
    // together, either could be first.
    ASSERT_NE(server_->waitForLine("receiver joined pair 123456"), "");
    // The sender's name holds a quote, a less-than sign, a backslash and a two-byte UTF-8 letter.
    // It has to survive the JSON of the hello and of the notice and come out unchanged in the
    // receiver's message.
    plixProcess sender(
        dir_, {"send", "--relay", relay_, "--device-id", "la\"p<t>\\\xc3\xbc", "123456-4021-3377", path("in")});

    EXPECT_EQ(sender.waitExit(), 0) << sender.stderrText();
    EXPECT_EQ(receiver.waitExit(), 0) << receiver.stderrText();
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 4 MiB strings on a mismatch.
    EXPECT_TRUE(readFile(path("out")) == data);
    // The exact list also shows that no temporary file is left beside the output.
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"in", "out"}));
    EXPECT_EQ(std::filesystem::status(path("out")).permissions() & std::filesystem::perms::owner_read,
              std::filesystem::perms::owner_read);

    const std::string sent = sender.stderrText(), received = receiver.stderrText();
    EXPECT_NE(sent.find("plix: paired with \"phone\"\n"), npos) << sent;
    EXPECT_NE(sent.find("plix: sent 4194427 bytes, acknowledged by the receiver\n"), npos) << sent;
    EXPECT_NE(received.find("plix: paired with \"la\"p<t>\\\xc3\xbc\"\n"), npos) << received;
    EXPECT_NE(received.find("plix: received 4194427 bytes, SHA-256 verified\n"), npos) << received;
    EXPECT_TRUE(showsNoProgressBar(sent) && showsNoProgressBar(received));
    EXPECT_NE(server_->waitForLine("relay closed between"), "");
}

TEST_F(PlixE2E, StdinOfUnknownLengthWithADrawnCode) {
    ASSERT_TRUE(startRelay());
    // 1 MiB + 77 = 1048653 bytes, the count expected in the sender's message at the end.
    const std::string data = pattern((1 << 20) + 77, 2);
    plixProcess sender(dir_, {"send", "--relay", relay_}, plixProcess::pipedInput{});
    const std::string told = sender.waitForLine("plix: code ");
    // The prefix "plix: code " is 11 characters long. The min keeps substr from throwing when the
    // awaited line never came and told is shorter, so the ASSERT below can report it. A full code
    // such as 123456-4021-3377 has 6 + 1 + 4 + 1 + 4 = 16 characters.
    const std::string code = told.substr(std::min(told.size(), std::size_t(11)));
    ASSERT_TRUE(told.starts_with("plix: code ") &&
                std::holds_alternative<pc::pairingCode>(pc::pairingCode::parse(code)) && code.size() == 16)
        << told;
    plixProcess receiver(dir_, {"receive", "--relay", relay_, code});

    // Uneven pieces with a pause, long enough that the receiver probes the idle stream.
    std::thread feeder([&] {
        std::size_t at = 0;
        // piece runs 1, 4, 13, 40 and so on, which gives writes of 2, 5, 14, 41 bytes; the modulo
        // keeps a write at 100000 bytes or less, and the min cuts the last one to what is left.
        for (std::size_t piece = 1; at < data.size(); piece = piece * 3 + 1) {
            std::size_t n = std::min(piece % 100000 + 1, data.size() - at);
            // A failed feed ends the loop instead of retrying, so the thread finishes even if the
            // sender has exited.
            if (!sender.feed(std::string_view(data).substr(at, n))) break;
            at += n;
            // True only for the one piece that crosses the middle of the data, so the pause
            // happens once.
            if (at > data.size() / 2 && at - n <= data.size() / 2) std::this_thread::sleep_for(1500ms);
        }
        // With no announced length, the end of the input is the only sign that the data is
        // complete; without it the sender would go on waiting.
        sender.endInput();
    });
    // These are EXPECTs because an ASSERT that returned here would destroy a joinable std::thread,
    // which terminates the process.
    EXPECT_EQ(sender.waitExit(), 0) << sender.stderrText();
    EXPECT_EQ(receiver.waitExit(), 0) << receiver.stderrText();
    feeder.join();
    EXPECT_TRUE(receiver.stdoutText() == data) << receiver.stdoutText().size() << " bytes arrived";
    EXPECT_NE(sender.stderrText().find("plix: sent 1048653 bytes"), npos) << sender.stderrText();
}

TEST_F(PlixE2E, TakenRoleIsRefused) {
    ASSERT_TRUE(startRelay());
    for (std::string role : {"sender", "receiver"}) {
        SCOPED_TRACE(role);
        // Each role gets its own code, so the second round does not depend on how the relay cleans
        // up after the first.
        const std::string code = role == "sender" ? "111111" : "222222";
        const std::string command = role == "sender" ? "send" : "receive";
        plixProcess first(dir_, {command, "--relay", relay_, code + "-1111-1111"});
        // The second process may start only once the first holds the role; otherwise either could
        // be the one refused.
        ASSERT_NE(server_->waitForLine(role + " joined pair " + code), "");
        // Only the six digits match the first process. The other groups differ, so the refusal
        // rests on the relay's part of the code alone.
        plixProcess second(dir_, {command, "--relay", relay_, code + "-2222-2222"});
        EXPECT_EQ(second.waitExit(), 4);
        EXPECT_NE(second.stderrText().find("plix: relay: " + role + " already joined code " + code + "\n"), npos)
            << second.stderrText();
    }
}

TEST_F(PlixE2E, RelayRepliesEndTheSessionWithTheirOwnStatus) {
    // Status 5 is for a pairing timeout, 4 for other errors the relay reports, and 3 for a reply
    // that is no notice or for none at all. In the third row the message carries an escape
    // character in JSON form, which must be printed as visible text and not sent to the terminal.
    struct caseRow {
        std::string reply;
        int status;
        std::string message;
    } cases[] = {
        {errorLine(pc::texts::fill(plix::texts::pairingTimeout, "123456")), 5,
         "plix: relay: pairing timeout for code 123456\n"},
        {errorLine(plix::texts::badCode), 4, "plix: relay: code must be 6 digits\n"},
        {errorLine("\\u001b[2Jx"), 4, "plix: relay: \\x1b[2Jx\n"},
        {"HTTP/1.0 400 Bad Request\r\n", 3, "plix: unexpected reply from the relay\n"},
        {"", 3, "plix: the relay closed the connection before pairing\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        fakeRelay relay(c.reply);
        const std::string address = "127.0.0.1:" + std::to_string(relay.port());
        plixProcess receiver(dir_,
                             {"receive", "--relay", address, "--device-id", "a\"b", "123456-0000-0000", path("out")});
        EXPECT_EQ(receiver.waitExit(), c.status);
        // The whole of stderr is compared, so an additional line would fail the test too.
        EXPECT_EQ(receiver.stderrText(), c.message);
        EXPECT_EQ(relay.hello(), R"({"role":"receiver","code":"123456","device_id":"a\"b"})");
        // The output path was given, yet a session that never paired must not create the file.
        EXPECT_TRUE(dataFiles().empty());
    }
}

TEST_F(PlixE2E, UnreachableRelayIsAConnectionFailure) {
    const std::string address = "127.0.0.1:" + std::to_string(freePort());
    plixProcess sender(dir_, {"send", "--relay", address, "123456-0000-0000"});
    EXPECT_EQ(sender.waitExit(), 3);
    EXPECT_EQ(sender.stderrText(), "plix: cannot connect to " + address + ": connection refused\n");
}

TEST_F(PlixE2E, ReceiverRejectsABadStreamAndKeepsTheOldFile) {
    ASSERT_TRUE(startRelay());
    const std::string data = pattern(200000, 5);
    std::string flipped = framedStream(data, data.size());
    // XOR with 1 always changes the byte, and the last byte is part of the checksum, so the data
    // itself arrives intact.
    flipped.back() = static_cast<char>(flipped.back() ^ 1);
    struct caseRow {
        const char* name;
        std::string wire;
        bool answered;  // the fake sender waits for the verdict, or closes right after its bytes
        const char* fault;
    } cases[] = {
        {"bad checksum", flipped, true, pc::texts::checksumMismatch},
        {"cut short", framedStream(data, data.size()).substr(0, 70000), false, pc::texts::truncated},
        {"not plix", "GET / HTTP/1.0\r\n\r\n", true, pc::texts::badHeader},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Codes 333330, 333331 and 333332 keep the cases apart on the one relay they share.
        const std::string code = "33333" + std::to_string(serial++);
        writeFile(path("out"), "old content");
        plixProcess receiver(dir_,
                             {"receive", "--relay", relay_, "--device-id", "r", code + "-0000-0000", path("out")});
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code), "");
        client fake("127.0.0.1", port_);
        fake.send(hello("sender", code, "fake"));
        EXPECT_EQ(fake.readLine(), pairedLine(code, "r"));
        fake.send(c.wire);
        // For the cut stream no verdict is read first: the receiver can only notice the missing
        // bytes once the connection closes.
        if (c.answered) {
            EXPECT_EQ(fake.readExactly(1), std::string(1, pc::nackByte));
        }
        fake.close();
        EXPECT_EQ(receiver.waitExit(), 6);
        EXPECT_NE(receiver.stderrText().find(std::string("plix: transfer failed: ") + c.fault + "\n"), npos)
            << receiver.stderrText();
        // The old content must survive although, in the first case, all of the new data had
        // already arrived.
        EXPECT_EQ(readFile(path("out")), "old content");
        EXPECT_EQ(dataFiles(), std::vector<std::string>{"out"});
    }
}

TEST_F(PlixE2E, SenderSucceedsOnlyWithTheReceiversAck) {
    ASSERT_TRUE(startRelay());
    const std::string data = pattern(150000, 6);
    writeFile(path("in"), data);
    struct caseRow {
        std::string answer;  // empty: the fake receiver closes without one
        const char* fault;  // how the sender learns it, "" for any way
    } cases[] = {
        {std::string(1, pc::nackByte), pc::texts::nacked},
        {"", ""},  // the peer closed, or the connection was reset, as the relay ends
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.empty() ? "no answer" : "nack");
        const std::string code = "44444" + std::to_string(serial++);
        plixProcess sender(dir_, {"send", "--relay", relay_, "--device-id", "s", code + "-0000-0000", path("in")});
        ASSERT_NE(server_->waitForLine("sender joined pair " + code), "");
        client fake("127.0.0.1", port_);
        fake.send(hello("receiver", code, "fake"));
        EXPECT_EQ(fake.readLine(), pairedLine(code, "s"));
        const std::string expected = framedStream(data, data.size());
        // The stream is taken in full before any answer, so the sender's failure comes from the
        // verdict or its absence and not from an interrupted upload.
        EXPECT_TRUE(fake.readExactly(expected.size()) == expected);
        if (c.answer.empty())
            fake.close();
        else
            fake.send(c.answer);
        EXPECT_EQ(sender.waitExit(), 6);
        const std::string told = std::string("plix: transfer failed: ") + c.fault;
        // With a known fault the message must end right after it; with an empty one only the
        // common prefix is required.
        EXPECT_NE(sender.stderrText().find(*c.fault ? told + "\n" : told), npos) << sender.stderrText();
    }
}

TEST_F(PlixE2E, UsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"receive"},
        {"receive", "12345"},
        {"receive", "1234567", "out"},
        {"send", "file", "out"},
        {"send", "123456", "in", "extra"},
        {"send", "--relay", "localhost", "123456"},
        {"send", "--device-id", std::string(1025, 'a'), "123456-0000-0000"},
        {"receive", "123456-0000-000"},
        {"receive", "123456"},  // the relay's part alone
        {"send", "123456", "in"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : ""));
        plixProcess p(dir_, args);
        // Status 1 sets these apart from the 3 of a failed connection: the arguments are refused
        // by themselves, and no relay is running here.
        EXPECT_EQ(p.waitExit(), 1);
        EXPECT_NE(p.stderrText().find("Run with --help"), npos) << p.stderrText();
    }
    // A bare relay code has an explanation of its own, checked in addition to the general hint
    // above.
    plixProcess bare(dir_, {"receive", "123456"});
    EXPECT_EQ(bare.waitExit(), 1);
    EXPECT_NE(bare.stderrText().find(pc::texts::relayCodeOnly), npos) << bare.stderrText();
    plixProcess help(dir_, {"send", "--help"});
    EXPECT_EQ(help.waitExit(), 0);
    EXPECT_NE(help.stdoutText().find("Usage: plix send [OPTIONS] [CODE] [FILE]"), npos) << help.stdoutText();
}

}  // namespace
}  // namespace plix::test
