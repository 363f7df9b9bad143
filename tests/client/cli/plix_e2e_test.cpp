// plix as its users run it: the real binary against the real relay, or
// against a stand-in that plays one side or gives one reply.
#include "client/cli/fake_peer.hpp"
#include "client/cli/plix_dir_test.hpp"
#include "client/cli/plix_process.hpp"
#include "messages/messages.hpp"
#include "messages/sys_message.hpp"
#include "messages/texts.hpp"
#include "report/client_texts.hpp"
#include "session/handshake.hpp"
#include "session/pairing_code.hpp"
#include "session/relay_link.hpp"
#include "session/transfer.hpp"
#include "support/client.hpp"
#include "support/server_process.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
namespace pc = plix::client;  // plix::test::client is the test's TCP client
// Each test launches plix as a child process and judges it by exit status, captured output and the
// files left in the scratch directory. Where the real relay takes part, one side is started first
// and the test waits for the relay's "joined pair" log line before bringing in the other side, so
// the order of joining is fixed. The other side is a second plix, or a link from joinAs() that
// plays the protocol in the test's own thread and can break it at a chosen point. fakeRelay
// replaces the relay itself where only its reply matters. Tables of cases number their codes, so
// that cases sharing one relay never share a pair.
constexpr auto npos = std::string::npos;

// A relay that serves one client: takes its hello line, answers with reply
// (nothing if it is empty) and closes.
class fakeRelay {
public:
    // The socket is listening before the thread starts and before the constructor returns, so a
    // client may dial port() at once, even if serve() has not yet run. If listening fails no
    // thread is started, which is why the other methods ask joinable() first.
    explicit fakeRelay(std::string reply) {
        if ((fd_ = listenOnLoopback(port_, 1)) < 0) return;
        thread_ = std::thread(&fakeRelay::serve, this, std::move(reply));
    }
    // The join comes before the close because serve() still polls and accepts on fd_. It cannot
    // hang for good on a client that never connects: readable() gives up after ten seconds.
    ~fakeRelay() {
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }

    std::uint16_t port() const { return port_; }
    // The hello line the client sent, once the client has been served.
    std::string hello() {
        // serve() fills hello_ on its own thread without a lock; joining is what makes the read
        // below valid. After the first call the thread is no longer joinable, so a second call, or
        // the destructor, goes straight on.
        if (thread_.joinable()) thread_.join();
        return hello_;
    }

private:
    static bool readable(int fd) {
        // Waits at most 10000 ms. A timeout or an error yields false, which ends serve() and lets
        // the joins return. A closed connection counts as readable, and recv then returns 0.
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 10000) == 1;
    }

    // Runs once, on thread_. The hello is taken byte by byte so that reading stops exactly at the
    // newline, which is not stored; a client that closes or falls silent early leaves a shorter
    // hello_ and is still answered.
    void serve(std::string reply) {
        if (!readable(fd_)) return;
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) return;
        char c;
        while (readable(conn) && ::recv(conn, &c, 1, 0) == 1 && c != '\n') hello_ += c;
        // MSG_NOSIGNAL turns a write to a client that has already gone into an error; otherwise
        // SIGPIPE would end the whole test program.
        if (!reply.empty()) ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(conn);
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string hello_;
    std::thread thread_;
};

using PlixE2E = plixRelayTest;

// A bar redraws its line with a carriage return or an escape sequence, so the absence of both
// bytes shows that none was drawn. It holds only for text that carries no such bytes for other
// reasons.
bool showsNoProgressBar(const std::string& text) { return text.find('\r') == npos && text.find('\x1b') == npos; }

TEST_F(PlixE2E, FileArrivesByteForByteReplacingTheOldOne) {
    ASSERT_TRUE(startRelay());
    // 4 * 1048576 + 123 = 4194427 bytes, the number both sides must report below. It is no
    // multiple of 65536, so the last chunk is a short one of 123 bytes.
    const std::string data = pattern((4 << 20) + 123, 1);
    writeFile(path("in"), data);
    writeFile(path("out"), "old content");

    // "out" exists already, hence --overwrite. The device id "phone" given here is what the sender
    // must name in its "paired with" line.
    plixProcess receiver(
        dir_, {"receive", "--relay", relay_, "--device-id", "phone", "--overwrite", "123456-4021-3377", path("out")});
    ASSERT_NE(server_->waitForLine("receiver joined pair 123456"), "");
    // The sender's device id holds a quote, a backslash, angle brackets and a two-byte UTF-8
    // letter. It must survive the trip through the relay and be shown by the receiver exactly as
    // given, with none of these escaped.
    plixProcess sender(
        dir_, {"send", "--relay", relay_, "--device-id", "la\"p<t>\\\xc3\xbc", "123456-4021-3377", path("in")});

    EXPECT_EQ(sender.waitExit(), 0) << sender.stderrText();
    EXPECT_EQ(receiver.waitExit(), 0) << receiver.stderrText();
    EXPECT_TRUE(readFile(path("out")) == data);
    // The exact list also proves that no temporary or partial file stayed behind beside the
    // output.
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"in", "out"}));
    EXPECT_EQ(std::filesystem::status(path("out")).permissions() & std::filesystem::perms::owner_read,
              std::filesystem::perms::owner_read);

    // Both texts are read after the two waitExit() calls, so they are complete.
    const std::string sent = sender.stderrText(), received = receiver.stderrText();
    EXPECT_NE(sent.find("plix: paired with \"phone\"\n"), npos) << sent;
    EXPECT_NE(sent.find(pc::texts::fill(pc::texts::sent, "4194427") + "\n"), npos) << sent;
    EXPECT_NE(received.find("plix: paired with \"la\"p<t>\\\xc3\xbc\"\n"), npos) << received;
    EXPECT_NE(received.find(pc::texts::fill(pc::texts::received, "4194427") + "\n"), npos) << received;
    EXPECT_TRUE(showsNoProgressBar(sent) && showsNoProgressBar(received));
    EXPECT_NE(server_->waitForLine("relay closed between"), "");
}

TEST_F(PlixE2E, StdinOfUnknownLengthWithADrawnCode) {
    ASSERT_TRUE(startRelay());
    const std::string data = pattern((1 << 20) + 77, 2);
    // Standard input is a pipe that the test feeds, so the sender cannot learn the length
    // beforehand; with no code given it has to draw one and print it.
    plixProcess sender(dir_, {"send", "--relay", relay_}, plixProcess::pipedInput{});
    // The prefix "plix: code " is 11 characters long. The min() keeps substr() from throwing when
    // no such line came and told is shorter; the assertion below then reports it. A whole code is
    // 6 + 1 + 4 + 1 + 4 = 16 characters.
    const std::string told = sender.waitForLine("plix: code ");
    const std::string code = told.substr(std::min(told.size(), std::size_t(11)));
    ASSERT_TRUE(told.starts_with("plix: code ") &&
                std::holds_alternative<pc::pairingCode>(pc::pairingCode::parse(code)) && code.size() == 16)
        << told;
    // No path is given, so the data is expected on the receiver's standard output.
    plixProcess receiver(dir_, {"receive", "--relay", relay_, code});

    // Uneven pieces with a pause, long enough that the receiver probes the idle stream.
    std::thread feeder([&] {
        std::size_t at = 0;
        // piece runs 1, 4, 13, 40 and so on, giving writes of 2, 5, 14 and 41 bytes at first and
        // never more than 100000, with the last one cut to what remains.
        for (std::size_t piece = 1; at < data.size(); piece = piece * 3 + 1) {
            std::size_t n = std::min(piece % 100000 + 1, data.size() - at);
            // A failed feed means the sender no longer reads. Leaving the loop lets the thread
            // finish, so the join below returns even when the transfer broke.
            if (!sender.feed(std::string_view(data).substr(at, n))) break;
            at += n;
            // True for just one piece, the one that carries at across the middle of the data
            // (524326), so the pause happens once.
            if (at > data.size() / 2 && at - n <= data.size() / 2) std::this_thread::sleep_for(1500ms);
        }
        // The end of input is the only sign the sender gets that the data is complete; without it,
        // it would go on waiting for more.
        sender.endInput();
    });
    // Checks between the start of feeder and its join must be EXPECT, not ASSERT: an early return
    // would destroy a thread that is still joinable, which terminates the program.
    EXPECT_EQ(sender.waitExit(), 0) << sender.stderrText();
    EXPECT_EQ(receiver.waitExit(), 0) << receiver.stderrText();
    feeder.join();
    EXPECT_TRUE(receiver.stdoutText() == data) << receiver.stdoutText().size() << " bytes arrived";
    // 1048576 + 77 = 1048653, counted by the sender as it read, since no size was known at the
    // start.
    EXPECT_NE(sender.stderrText().find("plix: sent 1048653 bytes"), npos) << sender.stderrText();
}

TEST_F(PlixE2E, TakenRoleIsRefused) {
    ASSERT_TRUE(startRelay());
    for (std::string role : {"sender", "receiver"}) {
        SCOPED_TRACE(role);
        const std::string code = role == "sender" ? "111111" : "222222";
        const std::string command = role == "sender" ? "send" : "receive";
        // first stays alive, waiting for its peer, to the end of the loop body, so the role is
        // still held when second asks for it. The two differ in their last eight digits: the relay
        // must refuse on its six digits alone.
        plixProcess first(dir_, {command, "--relay", relay_, code + "-1111-1111"});
        ASSERT_NE(server_->waitForLine(role + " joined pair " + code), "");
        plixProcess second(dir_, {command, "--relay", relay_, code + "-2222-2222"});
        EXPECT_EQ(second.waitExit(), 4);
        EXPECT_NE(second.stderrText().find("plix: relay: " + role + " already joined code " + code + "\n"), npos)
            << second.stderrText();
    }
}

TEST_F(PlixE2E, RelayRepliesEndTheSessionWithTheirOwnStatus) {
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
        // The whole of standard error is compared, so a second message or a stray line fails the
        // case too.
        EXPECT_EQ(receiver.stderrText(), c.message);
        // The quote in the device id must arrive JSON-escaped, and only the six digits may appear
        // in code: the rest of the code, 0000-0000 here, is not for the relay.
        EXPECT_EQ(relay.hello(), R"({"role":"receiver","code":"123456","device_id":"a\"b"})");
        // A session that ends before pairing must not have created the output file.
        EXPECT_TRUE(dataFiles().empty());
    }
}

TEST_F(PlixE2E, UnreachableRelayIsAConnectionFailure) {
    // freePort() yields a port with no listener, so the refusal comes from the local system and
    // not from a relay.
    const std::string address = "127.0.0.1:" + std::to_string(freePort());
    plixProcess sender(dir_, {"send", "--relay", address, "123456-0000-0000"});
    EXPECT_EQ(sender.waitExit(), 3);
    EXPECT_EQ(sender.stderrText(), "plix: cannot connect to " + address + ": connection refused\n");
}

TEST_F(PlixE2E, ReceiverRejectsABadStreamAndKeepsTheOldFile) {
    ASSERT_TRUE(startRelay());
    const std::string data = pattern(200000, 5);
    struct caseRow {
        // Each row damages the stream in one way. The table is run against an existing output
        // file, which has to outlive every one of them.
        const char* name;
        // What the fake sender sends after the key exchange, or in its place
        // when there is no channel.
        std::function<std::string(pc::sealedChannel* channel)> wire;
        bool exchange;  // the fake sender plays the key exchange first
        bool answered;  // it then waits for the verdict, or closes right after its bytes
        int status;
        std::string message;
    } cases[] = {
        {"a forged data frame",
         [&](pc::sealedChannel* c) {
             auto frames = sealedFrames(*c, data);
             // Counting the header as frame 0, this is the second data chunk. One flipped bit
             // there means the receiver has already accepted a good chunk when it meets the forged
             // one, and must still discard everything.
             frames[2][100] ^= 1;
             return joined(frames);
         },
         true, true, 6, "plix: transfer failed: " + std::string(pc::texts::frameForged)},
        {"cut short", [&](pc::sealedChannel* c) { return joined(sealedFrames(*c, data)).substr(0, 70000); }, true,
         false, 6, "plix: transfer failed: " + std::string(pc::texts::truncated)},
        {"not plix", [](pc::sealedChannel*) { return std::string("GET / HTTP/1.0\r\n\r\n"); }, false, false, 6,
         "plix: transfer failed: " + std::string(pc::texts::badHeader)},
        {"a version 1 sender", [](pc::sealedChannel*) { return std::string("PLX\x01\0\0\0\0\0\x03\x0d\x40", 12); },
         false, true, 8, pc::texts::fill(pc::texts::peerVersion, "sender", "1", std::to_string(pc::streamVersion))},
        // Answered with this side's opening, which names its version to the sender.
        {"the previous version's sender",
         [](pc::sealedChannel*) { return "PLX" + std::string(1, pc::streamVersion - 1) + std::string(48, 'S'); }, false,
         true, 8,
         pc::texts::fill(pc::texts::peerVersion, "sender", std::to_string(pc::streamVersion - 1),
                         std::to_string(pc::streamVersion))},
    };
    // Yields the codes 333330, 333331 and so on, so waitForLine() below cannot be satisfied by the
    // join of an earlier case.
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string code = "33333" + std::to_string(serial++);
        writeFile(path("out"), "old content");
        plixProcess receiver(
            dir_, {"receive", "--relay", relay_, "--device-id", "r", "--overwrite", code + "-0000-0000", path("out")});
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code), "");
        // "r" has to match the receiver's --device-id, as joinAs() expects to be paired with that
        // peer.
        pc::relayLink fake = joinAs(port_, "sender", code, "r");
        // Kept outside the block because the channel is used twice after the exchange: to seal
        // what is sent and to open the verdict. It stays empty in the cases without an exchange,
        // and wire then gets a null pointer.
        std::optional<pc::sealedChannel> channel;
        if (c.exchange) {
            auto agreed = pc::senderHandshake(fake, wholeCode(code));
            ASSERT_EQ(agreed.status, pc::exitStatus::ok) << agreed.message;
            channel.emplace(*agreed.keys, pc::side::sender);
        }
        EXPECT_TRUE(fake.writeAll(c.wire(channel ? &*channel : nullptr)));
        // With a channel the verdict arrives sealed and must say "not stored". Without one the
        // answer is plain bytes. Cases that are not answered skip both and go straight to closing.
        if (c.answered && channel) {
            readSealed(fake, channel->in);
            EXPECT_EQ(channel->in.stored(), false);
        } else if (c.answered) {
            // Version 1 learns of the refusal by its byte; later versions read the receiver's opening.
            const bool v1 = c.wire(nullptr)[3] == 1;
            // One byte for version 1, otherwise four: "PLX" and the receiver's own version. Only
            // that many are read, so whatever follows in the opening is left alone.
            const std::string expected =
                v1 ? std::string(1, pc::refusalByte) : "PLX" + std::string(1, pc::streamVersion);
            std::string answer(expected.size(), '\0');
            EXPECT_EQ(fake.readSome(answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
            EXPECT_EQ(answer, expected);
        }
        // Replacing the link with an empty one closes the connection. For the cut stream this is
        // how the receiver learns that no more will come, so it must happen before waiting for its
        // exit.
        fake = pc::relayLink();
        EXPECT_EQ(receiver.waitExit(), c.status);
        EXPECT_NE(receiver.stderrText().find(c.message + "\n"), npos) << receiver.stderrText();
        // --overwrite was given, yet the old content must stand: the file may be replaced only by
        // a stream that proved complete. The list after it shows that no partial file remains.
        EXPECT_EQ(readFile(path("out")), "old content");
        EXPECT_EQ(dataFiles(), std::vector<std::string>{"out"});
    }
}

TEST_F(PlixE2E, SenderSucceedsOnlyWithTheReceiversVerdict) {
    ASSERT_TRUE(startRelay());
    const std::string data = pattern(150000, 6);
    writeFile(path("in"), data);
    struct caseRow {
        const char* name;
        bool exchange;  // the fake receiver plays the key exchange, reads the stream, then answers
        // Any text that is not empty serves as a mark in the cases with an exchange: "verdict"
        // itself is never sent. In the case without one, the string goes out as it stands.
        std::string answer;  // sealed "not stored", the version 1 nack, or nothing: it closes
        int status;
        std::string message;  // what the sender says, "" for any failure of the transfer
    } cases[] = {
        {"not stored", true, "verdict", 6, "plix: transfer failed: " + std::string(pc::texts::nacked) + "\n"},
        {"closed without a verdict", true, "", 6, ""},
        {"a version 1 receiver", false, std::string(1, pc::refusalByte), 8,
         pc::texts::fill(pc::texts::olderReceiver, std::to_string(pc::streamVersion)) + "\n"},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string code = "44444" + std::to_string(serial++);
        // A receiver that closed might come back: not waited for here.
        plixProcess sender(dir_, {"send", "--relay", relay_, "--device-id", "s", "--reconnect-limit", "0",
                                  code + "-0000-0000", path("in")});
        ASSERT_NE(server_->waitForLine("sender joined pair " + code), "");
        pc::relayLink fake = joinAs(port_, "receiver", code, "s");
        if (c.exchange) {
            auto agreed = pc::receiverHandshake(fake, wholeCode(code));
            ASSERT_EQ(agreed.status, pc::exitStatus::ok) << agreed.message;
            pc::sealedChannel channel(*agreed.keys, pc::side::receiver);
            // The fake receiver has every byte and a complete stream, so the failure reported by
            // the sender can come only from the verdict or its absence.
            EXPECT_TRUE(readSealed(fake, channel.in) == data);
            EXPECT_TRUE(channel.in.complete());
            if (!c.answer.empty()) {
                EXPECT_TRUE(fake.writeAll(channel.out.verdict(false)));
            }
        } else {
            // The sender's opening is read before the refusal is sent, as a real receiver would
            // have to see the version first. Its first four bytes carry "PLX" and the version.
            char first[4 + pc::sidSize + 32];
            EXPECT_EQ(fake.readSome(first, sizeof first), static_cast<ssize_t>(sizeof first));
            EXPECT_EQ(std::string_view(first, 4), std::string("PLX") + static_cast<char>(pc::streamVersion));
            EXPECT_TRUE(fake.writeAll(c.answer));
        }
        // Closed only when silence is the case under test. Otherwise the link stays open until the
        // end of the loop body, so the sender must stop because of the answer and not because the
        // connection ended.
        if (c.answer.empty()) fake = pc::relayLink();
        EXPECT_EQ(sender.waitExit(), c.status);
        const std::string told = c.message.empty() ? "plix: transfer failed: " : c.message;
        EXPECT_NE(sender.stderrText().find(told), npos) << sender.stderrText();
    }
}

// A write of the output that fails, at once or with much of the stream still
// on its way, ends the transfer on both sides: the receiver says why, the
// sender learns that it failed.
TEST_F(PlixE2E, AFailedWriteOfTheOutputEndsTheTransferOnBothSides) {
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    ASSERT_TRUE(startRelay());
    struct caseRow {
        const char* name;
        // The small size can be sent in full before the failure is known; 12582917 bytes cannot,
        // so there the sender is caught while still writing.
        std::size_t size;
    } cases[] = {{"a short stream", 100000}, {"a stream larger than the buffers on its way", (12 << 20) + 5}};
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path("in"), pattern(c.size, 8));
        const std::string code = "66666" + std::to_string(serial++) + "-4021-3377";
        plixProcess receiver(dir_, {"receive", "--relay", relay_, code, "/dev/full"});
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        plixProcess sender(dir_, {"send", "--relay", relay_, code, path("in")});
        // The statuses differ by side: 2 for the receiver, whose own output failed, and 6 for the
        // sender, which knows only that the transfer did.
        EXPECT_EQ(receiver.waitExit(), 2);
        EXPECT_EQ(sender.waitExit(), 6);
        EXPECT_NE(
            receiver.stderrText().find(pc::texts::fill(pc::texts::writeOutput, "/dev/full", sysMessage(ENOSPC)) + "\n"),
            npos)
            << receiver.stderrText();
        EXPECT_NE(sender.stderrText().find("plix: transfer failed: "), npos) << sender.stderrText();
    }
}

// The sender names a file that lands in a folder: a name made of terminal
// escapes, or with a right-to-left override, reaches the receiver's messages
// escaped, here when the file cannot be written for the receiver's file size
// limit.
TEST_F(PlixE2E, ASendersFileNameWithTerminalEscapesIsShownEscaped) {
    ASSERT_TRUE(startRelay());
    const std::string names[] = {"\x1b[1;31mred", "\x1b]0;owned\x07", "invoice\u202efdp.exe"};
    std::filesystem::create_directory(path("src"));
    int serial = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(pc::printable(name));
        // Uses serial before the increment further down, so directory and code of one case carry
        // the same number.
        const std::string dst = path("dst" + std::to_string(serial));
        std::filesystem::create_directory(dst);
        writeFile(path("src/" + name), pattern(1 << 20, 9));
        const std::string code = "77777" + std::to_string(serial++) + "-4021-3377";
        rlimit old{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        // Only the soft limit is lowered, so it can be raised again afterwards; it may not exceed
        // the hard one, hence the min(). The 1 MiB source is written before this, as the limit
        // binds the test process as well.
        small.rlim_cur = std::min<rlim_t>(64 * 1024, old.rlim_max);
        auto* handler = ::signal(SIGXFSZ, SIG_IGN);  // ignored in the receiver too, which sees EFBIG
        ::setrlimit(RLIMIT_FSIZE, &small);
        // The child inherits the limit and the ignored signal as it is started, so both are in
        // force just around this line. The sender is launched later, with the old values.
        plixProcess receiver(dir_, {"receive", "--relay", relay_, "--yes", code, dst});
        ::setrlimit(RLIMIT_FSIZE, &old);
        ::signal(SIGXFSZ, handler);
        ASSERT_NE(server_->waitForLine("receiver joined pair " + code.substr(0, 6)), "");
        plixProcess sender(dir_, {"send", "--relay", relay_, code, path("src/" + name)});
        EXPECT_EQ(receiver.waitExit(), 2);
        EXPECT_EQ(sender.waitExit(), 6);
        const std::string told = receiver.stderrText();
        EXPECT_NE(told.find("plix: cannot write "), npos) << pc::printable(told);
        EXPECT_NE(told.find(": " + sysMessage(EFBIG) + "\n"), npos) << pc::printable(told);
        // The parameter is unsigned so that bytes of UTF-8 text, 0x80 and up, are not taken for
        // negative numbers and counted as control characters.
        EXPECT_EQ(std::ranges::count_if(told, [](unsigned char c) { return c != '\n' && (c < 0x20 || c == 0x7f); }), 0)
            << pc::printable(told);
        // Needs a check of its own: the override is encoded in bytes above 0x7f, which the count
        // above lets pass.
        EXPECT_EQ(told.find("\u202e"), npos) << pc::printable(told);
    }
}

// Standard input that is a regular file already read in part: what is left
// of it is announced, and arrives.
TEST_F(PlixE2E, StdinReadInPartAlreadySendsWhatIsLeft) {
    ASSERT_TRUE(startRelay());
    const std::string rest = pattern(300000, 3);
    writeFile(path("in"), "first line\n" + rest);
    const std::string code = "123457-4021-3377";
    // Started first and in the background, because std::system() below returns only when the
    // sender has finished.
    plixProcess receiver(dir_, {"receive", "--relay", relay_, code, path("out")});
    ASSERT_NE(server_->waitForLine("receiver joined pair 123457"), "");
    // The shell's read consumes "first line\n" and leaves the shared file offset at 11, where plix
    // starts. exec puts plix in the shell's place, so the status is its own. The error file is
    // named plix-..., which dataFiles() leaves out.
    const std::string sender = "{ read -r line; exec '" PLIX_BIN "' send --relay " + relay_ + " " + code + " -; } <'" +
                               path("in") + "' 2>'" + path("plix-sender.err") + "'";
    const int status = std::system(sender.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << ": " << readFile(path("plix-sender.err"));
    EXPECT_EQ(receiver.waitExit(), 0) << receiver.stderrText();
    EXPECT_TRUE(readFile(path("out")) == rest) << readFile(path("out")).size() << " bytes arrived";
}

TEST_F(PlixE2E, AWrongSecretIsRefusedOnBothSidesByTheKeyExchange) {
    ASSERT_TRUE(startRelay());
    writeFile(path("in"), pattern(100000, 7));
    writeFile(path("out"), "old content");
    // The third party has the relay's six digits right: it pairs, and fails
    // only at the key exchange.
    plixProcess receiver(dir_, {"receive", "--relay", relay_, "--overwrite", "555555-1111-2223", path("out")});
    ASSERT_NE(server_->waitForLine("receiver joined pair 555555"), "");
    // The secrets differ in the last digit alone, 2223 against 2222, while 555555 matches, so the
    // relay does pair the two.
    plixProcess sender(dir_, {"send", "--relay", relay_, "555555-1111-2222", path("in")});
    EXPECT_EQ(sender.waitExit(), 7);
    EXPECT_EQ(receiver.waitExit(), 7);
    // Each side has its own wording for the same failure, and both exit with 7.
    EXPECT_NE(sender.stderrText().find(std::string(pc::texts::receiverLackedCode) + "\n"), npos) << sender.stderrText();
    EXPECT_NE(receiver.stderrText().find(std::string(pc::texts::codeWasWrong) + "\n"), npos) << receiver.stderrText();
    EXPECT_EQ(readFile(path("out")), "old content");
    EXPECT_EQ(dataFiles(), (std::vector<std::string>{"in", "out"}));
}

TEST_F(PlixE2E, UsageErrors) {
    // No relay is started here: every row has to be turned down on its arguments alone. The long
    // values, 4097 characters of text and 1025 of device id, test the length limits.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"receive"},
        {"receive", "12345"},
        {"receive", "1234567", "out"},
        {"send", "--text", std::string(4097, 't'), "123456-0000-0000"},
        {"send", "--text", "hi", "123456-0000-0000", "in"},
        {"send", "123456", "in", "extra"},
        {"send", "--relay", "localhost", "123456"},
        {"send", "--device-id", std::string(1025, 'a'), "123456-0000-0000"},
        {"receive", "123456-0000-000"},
        {"receive", "123456"},  // the relay's part alone
        {"send", "123456", "in"},
    };
    for (const auto& args : cases) {
        // Only the first two arguments go into the trace, which keeps the very long values out of
        // the output.
        SCOPED_TRACE(args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : ""));
        plixProcess p(dir_, args);
        EXPECT_EQ(p.waitExit(), 1);
        EXPECT_NE(p.stderrText().find("Run with --help"), npos) << p.stderrText();
    }
    // Status 1 is shared by all usage errors, so this run checks that six digits alone get the
    // message made for them.
    plixProcess bare(dir_, {"receive", "123456"});
    EXPECT_EQ(bare.waitExit(), 1);
    EXPECT_NE(bare.stderrText().find(pc::texts::relayCodeOnly), npos) << bare.stderrText();
    plixProcess help(dir_, {"send", "--help"});
    EXPECT_EQ(help.waitExit(), 0);
    EXPECT_NE(help.stdoutText().find("Usage: plix send [OPTIONS] [CODE] [PATH...]"), npos) << help.stdoutText();
}

}  // namespace
}  // namespace plix::test
