// The key exchange between the two roles over a socket pair, and against a
// peer that is scripted byte by byte.
#include "session/handshake.hpp"
#include "report/client_texts.hpp"
#include "session/transfer.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
using namespace plix::client;

pairingCode code(std::string_view typed) { return std::get<pairingCode>(pairingCode::parse(typed)); }

// A connected pair: link for the side under test, peer for the other end.
struct socketPair {
    socketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        link = relayLink(fds[0]);
        peer = relayLink(fds[1]);
    }
    relayLink link, peer;
};

// Whatever is readable on link now, without waiting.
std::string pendingBytes(relayLink& link) {
    std::string out;
    char buf[256];
    for (ssize_t n; (n = link.readSome(buf, sizeof buf, false)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Everything link receives until the peer closes or timeout passes.
std::string readUntilClosed(relayLink& link, std::chrono::milliseconds timeout = 5s) {
    std::string out;
    char buf[256];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{link.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        ssize_t n = link.readSome(buf, sizeof buf, false);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// Feeds all of bytes to decoder, as many frames as they hold.
void feed(sealedDecoder& decoder, std::string_view bytes) {
    for (auto step = decoder.next(bytes); step.used > 0; step = decoder.next(bytes)) bytes.remove_prefix(step.used);
    EXPECT_TRUE(bytes.empty());
}

struct bothSides {
    handshakeOutcome sender, receiver;
};

bothSides exchange(socketPair& pair, std::string_view senderCode, std::string_view receiverCode) {
    auto receiving = std::async(std::launch::async, [&] { return receiverHandshake(pair.peer, code(receiverCode)); });
    bothSides out;
    out.sender = senderHandshake(pair.link, code(senderCode));
    out.receiver = receiving.get();
    return out;
}

TEST(Handshake, TheSameCodeGivesBothSidesTheSameKeysAndAWorkingChannel) {
    socketPair pair;
    auto both = exchange(pair, "826918-4021-3377", "826918-4021-3377");
    ASSERT_EQ(both.sender.status, exitStatus::ok) << both.sender.message;
    ASSERT_EQ(both.receiver.status, exitStatus::ok) << both.receiver.message;
    const sessionKeys &s = *both.sender.keys, &r = *both.receiver.keys;
    EXPECT_EQ(s.sendKey.view(), r.receiveKey.view());
    EXPECT_EQ(s.receiveKey.view(), r.sendKey.view());
    EXPECT_NE(s.sendKey.view(), s.receiveKey.view());
    // The exchange leaves nothing unread behind it on either side.
    EXPECT_EQ(pendingBytes(pair.link), "");
    EXPECT_EQ(pendingBytes(pair.peer), "");

    sealedChannel sender(s, side::sender), receiver(r, side::receiver);
    feed(receiver.in, sender.out.header(5));
    EXPECT_EQ(receiver.in.current(), sealedDecoder::state::data);
    feed(sender.in, receiver.out.verdict(true));
    EXPECT_EQ(sender.in.stored(), true);

    // A second exchange with the same code yields other keys.
    socketPair again;
    auto second = exchange(again, "826918-4021-3377", "826918-4021-3377");
    ASSERT_EQ(second.sender.status, exitStatus::ok);
    EXPECT_NE(second.sender.keys->sendKey.view(), s.sendKey.view());
}

TEST(Handshake, DifferentCodesAreRefusedOnBothSidesBeforeAnyStreamByte) {
    const struct {
        const char* sender;
        const char* receiver;
    } cases[] = {
        {"826918-4021-3377", "826918-4021-3378"},  // the last secret digit
        {"826918-4021-3377", "826918-1204-3377"},  // two digits swapped
        {"826918-4021-3377", "826919-4021-3377"},  // the relay's digits, which the channel id binds
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " / " + c.receiver);
        socketPair pair;
        auto both = exchange(pair, c.sender, c.receiver);
        EXPECT_EQ(both.sender.status, exitStatus::wrongCode);
        EXPECT_EQ(both.sender.message, texts::receiverLackedCode);
        EXPECT_EQ(both.receiver.status, exitStatus::wrongCode);
        EXPECT_EQ(both.receiver.message, texts::codeWasWrong);
        // The sender has given the code up: retyping it is no use.
        EXPECT_NE(both.receiver.message.find("ask the sender to start again with a new code"), std::string::npos);
        EXPECT_FALSE(both.sender.keys || both.receiver.keys);
        EXPECT_EQ(pendingBytes(pair.link), "");
        EXPECT_EQ(pendingBytes(pair.peer), "");
        // Neither message names the code.
        for (const auto* message : {&both.sender.message, &both.receiver.message})
            EXPECT_EQ(message->find("4021"), std::string::npos);
    }
}

// A later attempt runs the exchange on its derived secret: the two ends of
// the transfer key it, and a stranger who knows the first code, even at the
// attempt's relay code, is refused on both sides.
TEST(Handshake, ALaterAttemptIsKeyedOnlyWithItsDerivedSecret) {
    socketPair first;
    auto firstKeys = exchange(first, "826918-4021-3377", "826918-4021-3377");
    ASSERT_TRUE(firstKeys.sender.keys && firstKeys.receiver.keys);
    const attemptSecrets mine = deriveAttempt(firstKeys.sender.keys->resume, streamVersion, 1);
    const attemptSecrets theirs = deriveAttempt(firstKeys.receiver.keys->resume, streamVersion, 1);
    const pairingCode known = code("826918-4021-3377");
    struct caseRow {
        const char* name;
        pakeInputs receiver;
        exitStatus status;
    } cases[] = {
        {"the transfer's receiver", {theirs.password.view(), theirs.relayCode}, exitStatus::ok},
        {"a stranger with the first code", {known.digits(), mine.relayCode}, exitStatus::wrongCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        socketPair pair;
        auto receiving = std::async(std::launch::async, [&] { return receiverHandshake(pair.peer, c.receiver); });
        const handshakeOutcome sender = senderHandshake(pair.link, pakeInputs{mine.password.view(), mine.relayCode});
        const handshakeOutcome receiver = receiving.get();
        EXPECT_EQ(sender.status, c.status);
        EXPECT_EQ(receiver.status, c.status);
        if (c.status == exitStatus::ok) {
            EXPECT_EQ(sender.keys->sendKey.view(), receiver.keys->receiveKey.view());
            EXPECT_NE(sender.keys->sendKey.view(), firstKeys.sender.keys->sendKey.view());
        }
    }
}

// A peer that is not a plix of this version: what it sends (then it stays
// silent, or closes), and what the side under test makes of it.
struct scriptedCase {
    const char* name;
    side tested;
    std::vector<std::string> pieces;  // sent one at a time, pauseMs apart
    int pauseMs;
    bool closes;  // after the last piece
    exitStatus status;
    std::string message;
    std::string answer;  // what the side under test sends back after its own first message, if any
};

std::string failedWith(const char* cause) { return texts::fill(texts::transferFailed, cause); }

TEST(Handshake, APeerOfAnotherVersionOrNoPlixAtAllIsToldApart) {
    const std::string opening = std::string("PLX") + static_cast<char>(streamVersion);
    const std::string later = std::string("PLX") + static_cast<char>(streamVersion + 1);
    const std::string earlier = std::string("PLX") + static_cast<char>(streamVersion - 1);
    const std::string ours = std::to_string(streamVersion), next = std::to_string(streamVersion + 1),
                      previous = std::to_string(streamVersion - 1);
    const std::string v1Header = std::string("PLX\x01", 4) + std::string(8, '\xff');  // and a stream of unknown size
    const std::string identity(32, '\0');  // the neutral element: no valid share
    // ristretto255's generator: a valid share, of a party that knows no code.
    const std::string someShare(
        "\xe2\xf2\xae\x0a\x6a\xbc\x4e\x71\xa8\x84\xa9\x61\xc5\x00\x51\x5f"
        "\x58\xe3\x0b\x6a\xa5\x82\xdd\x8d\xb6\xa6\x59\x45\xe0\x8d\x2d\x76",
        32);
    std::vector<std::string> dribble;
    for (char c : opening + std::string(sidSize + 32, 'S')) dribble.emplace_back(1, c);
    const scriptedCase cases[] = {
        {"version 1 sender",
         side::receiver,
         {v1Header},
         0,
         false,
         exitStatus::otherVersion,
         texts::fill(texts::peerVersion, "sender", "1", ours),
         "\x15"},
        // A sender of version 2 or later reads the opening that answers it
        // as a receiver's, and names the version it gives.
        {"a later version's sender",
         side::receiver,
         {later},
         0,
         false,
         exitStatus::otherVersion,
         texts::fill(texts::peerVersion, "sender", next, ours),
         opening},
        {"the previous version's sender",
         side::receiver,
         {earlier + std::string(sidSize, 'S') + someShare},
         0,
         false,
         exitStatus::otherVersion,
         texts::fill(texts::peerVersion, "sender", previous, ours),
         opening},
        {"version 1 receiver's nack",
         side::sender,
         {"\x15"},
         0,
         false,
         exitStatus::otherVersion,
         texts::fill(texts::olderReceiver, ours),
         ""},
        {"version 1 receiver's probes, then its nack",
         side::sender,
         {"\x16\x16", "\x15"},
         50,
         false,
         exitStatus::otherVersion,
         texts::fill(texts::olderReceiver, ours),
         ""},
        {"a later version's receiver",
         side::sender,
         {later},
         0,
         false,
         exitStatus::otherVersion,
         texts::fill(texts::peerVersion, "receiver", next, ours),
         ""},
        {"HTTP to the receiver",
         side::receiver,
         {"GET / HTTP/1.0\r\n\r\n"},
         0,
         false,
         exitStatus::transferFailed,
         failedWith(texts::badHeader),
         ""},
        {"HTTP to the sender",
         side::sender,
         {"HTTP/1.0 400 Bad Request\r\n"},
         0,
         false,
         exitStatus::transferFailed,
         failedWith(texts::badHeader),
         ""},
        {"a sender's identity share",
         side::receiver,
         {opening + std::string(16, 'S') + identity},
         0,
         false,
         exitStatus::transferFailed,
         failedWith(texts::invalidShare),
         ""},
        {"a receiver's identity share",
         side::sender,
         {opening + identity + std::string(32, 'T')},
         0,
         false,
         exitStatus::transferFailed,
         failedWith(texts::invalidShare),
         ""},
        {"a receiver's forged tag",
         side::sender,
         {opening + someShare + std::string(32, 'T')},
         0,
         false,
         exitStatus::wrongCode,
         texts::receiverLackedCode,
         "\x15"},
        {"short, then closed, to the receiver",
         side::receiver,
         {opening + "0123456789"},
         0,
         true,
         exitStatus::transferFailed,
         failedWith(texts::peerClosed),
         ""},
        {"short, then closed, to the sender",
         side::sender,
         {opening + "0123456789"},
         0,
         true,
         exitStatus::transferFailed,
         failedWith(texts::peerClosed),
         ""},
        {"short, then silent, to the receiver",
         side::receiver,
         {opening + "0123456789"},
         0,
         false,
         exitStatus::transferFailed,
         failedWith(texts::handshakeTimedOut),
         ""},
        {"silence to the sender",
         side::sender,
         {},
         0,
         false,
         exitStatus::transferFailed,
         failedWith(texts::handshakeTimedOut),
         ""},
        // A byte at a time, each within the limit: the limit is the message's.
        {"a dribbling sender", side::receiver, dribble, 100, false, exitStatus::transferFailed,
         failedWith(texts::handshakeTimedOut), ""},
    };
    constexpr int limitMs = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        socketPair pair;
        std::thread script([&] {
            for (const auto& piece : c.pieces) {
                if (!pair.peer.writeAll(piece)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(c.pauseMs));
            }
            if (c.closes) ::shutdown(pair.peer.fd(), SHUT_WR);
        });
        const auto start = std::chrono::steady_clock::now();
        const auto got = c.tested == side::sender ? senderHandshake(pair.link, code("826918-4021-3377"), limitMs)
                                                  : receiverHandshake(pair.link, code("826918-4021-3377"), limitMs);
        const auto took = std::chrono::steady_clock::now() - start;
        pair.link = relayLink();  // closes: the script stops, the peer reads to the end
        script.join();
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.message, c.message);
        EXPECT_FALSE(got.keys);
        EXPECT_LT(took, 2s);
        std::string answered = readUntilClosed(pair.peer);
        if (c.tested == side::sender) answered.erase(0, std::min(answered.size(), std::size_t(4 + sidSize + 32)));
        EXPECT_EQ(answered, c.answer);
    }
}

}  // namespace
}  // namespace plix::test
