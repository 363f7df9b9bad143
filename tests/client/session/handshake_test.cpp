// The key exchange between the two roles over a socket pair, and against a
// peer that is scripted byte by byte.
#include "pake/cpace.hpp"
#include "report/client_texts.hpp"
#include "session/handshake.hpp"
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

// Reads exactly n bytes from link, waiting up to 5 s.
std::string readExactly(relayLink& link, std::size_t n) {
    std::string out(n, '\0');
    link.setReadTimeout(5000);
    for (std::size_t got = 0; got < n;) {
        const ssize_t r = link.readSome(out.data() + got, n - got);
        if (r <= 0) {
            ADD_FAILURE() << "only " << got << " of " << n << " bytes came";
            return out.substr(0, got);
        }
        got += static_cast<std::size_t>(r);
    }
    return out;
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

// The test passes each message on between a sender and a receiver, as the
// relay would, and looks at it on the way: the sender's first message holds
// no share, and the sender sends nothing more until the receiver's share has
// come, so a receiver must choose its share before it has seen the sender's.
// The share then revealed is the one committed to.
TEST(Handshake, TheSendersShareStaysHiddenUntilTheReceiversIsBound) {
    socketPair toSender, toReceiver;
    auto sending = std::async(std::launch::async, [&] { return senderHandshake(toSender.link, code("826918-4021-3377")); });
    auto receiving =
        std::async(std::launch::async, [&] { return receiverHandshake(toReceiver.link, code("826918-4021-3377")); });
    const std::string first = readExactly(toSender.peer, 4 + sidSize + commitmentSize);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(pendingBytes(toSender.peer), "");
    ASSERT_TRUE(toReceiver.peer.writeAll(first));
    const std::string reply = readExactly(toReceiver.peer, 4 + cpace::pointSize);
    ASSERT_TRUE(toSender.peer.writeAll(reply));
    const std::string reveal = readExactly(toSender.peer, cpace::pointSize + confirmTagSize);
    const std::string sid = first.substr(4, sidSize), share = reveal.substr(0, cpace::pointSize);
    EXPECT_EQ(shareCommitment(streamVersion, sid, "sender", share), first.substr(4 + sidSize));
    EXPECT_EQ(first.find(share), std::string::npos);
    ASSERT_TRUE(toReceiver.peer.writeAll(reveal));
    // The receiver's tag and its answer; the sender's answer.
    ASSERT_TRUE(toSender.peer.writeAll(readExactly(toReceiver.peer, 1 + confirmTagSize + 1)));
    ASSERT_TRUE(toReceiver.peer.writeAll(readExactly(toSender.peer, 1)));
    const handshakeOutcome sender = sending.get(), receiver = receiving.get();
    ASSERT_EQ(sender.status, exitStatus::ok) << sender.message;
    ASSERT_EQ(receiver.status, exitStatus::ok) << receiver.message;
    EXPECT_EQ(sender.verification, receiver.verification);
    EXPECT_EQ(sender.verification.size(), 9u);
}

// One side's part in a --verify case: whether it asks, what its user answers
// (nothing: no one to ask), and how long the user takes.
struct asked {
    bool asks = false;
    std::optional<bool> answer;
    std::chrono::milliseconds takes{0};
};

struct askedOutcome {
    handshakeOutcome outcome;
    std::string shown;  // what the side's question was given
};

// The question, answered after a.takes, keeping the peer there meanwhile.
verificationQuestion answering(const asked& a, std::string& shown) {
    if (!a.asks) return {};
    return [a, &shown](std::string_view s, const std::function<bool()>& keepAlive) {
        shown = s;
        for (auto waited = 0ms; waited < a.takes; waited += 100ms) {
            std::this_thread::sleep_for(100ms);
            if (!keepAlive()) return std::optional<bool>(false);
        }
        return a.answer;
    };
}

TEST(Handshake, TheVerificationQuestionEndsBothSidesUnlessItsUserConfirms) {
    const std::string fromSender = texts::fill(texts::peerUnconfirmed, "sender", "received");
    const std::string fromReceiver = texts::fill(texts::peerUnconfirmed, "receiver", "sent");
    const struct {
        const char* name;
        asked sender, receiver;
        exitStatus status;
        std::string senderMessage, receiverMessage;
    } cases[] = {
        {"the sender's yes", {true, true}, {}, exitStatus::ok, "", ""},
        {"the receiver's yes", {}, {true, true}, exitStatus::ok, "", ""},
        // Each user answers after more than the exchange's limit: the keep-alives hold the peer.
        {"both yes, slowly", {true, true, 900ms}, {true, true, 700ms}, exitStatus::ok, "", ""},
        {"the sender's no", {true, false}, {}, exitStatus::notVerified, texts::fill(texts::verifyDeclined, "sent"),
         fromSender},
        {"the sender cannot ask", {true, std::nullopt}, {}, exitStatus::notVerified,
         texts::fill(texts::verifyUnasked, "sent"), fromSender},
        {"the receiver's no", {}, {true, false}, exitStatus::notVerified, fromReceiver,
         texts::fill(texts::verifyDeclined, "received")},
        {"the receiver cannot ask, slowly", {true, true, 500ms}, {true, std::nullopt}, exitStatus::notVerified,
         fromReceiver, texts::fill(texts::verifyUnasked, "received")},
    };
    constexpr int limitMs = 400;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        socketPair pair;
        std::string senderShown, receiverShown;
        auto receiving = std::async(std::launch::async, [&] {
            return receiverHandshake(pair.peer, code("826918-4021-3377"),
                                     {.timeoutMs = limitMs, .verify = answering(c.receiver, receiverShown)});
        });
        const handshakeOutcome sender = senderHandshake(
            pair.link, code("826918-4021-3377"), {.timeoutMs = limitMs, .verify = answering(c.sender, senderShown)});
        const handshakeOutcome receiver = receiving.get();
        EXPECT_EQ(sender.status, c.status) << sender.message;
        EXPECT_EQ(receiver.status, c.status) << receiver.message;
        EXPECT_EQ(sender.message, c.senderMessage);
        EXPECT_EQ(receiver.message, c.receiverMessage);
        EXPECT_EQ(bool(sender.keys), c.status == exitStatus::ok);
        EXPECT_EQ(bool(receiver.keys), c.status == exitStatus::ok);
        // Each side that asked was given the string, which both derived alike.
        EXPECT_EQ(senderShown.size(), c.sender.asks ? 9u : 0u);
        EXPECT_EQ(receiverShown.size(), c.receiver.asks ? 9u : 0u);
        if (c.status == exitStatus::ok) {
            EXPECT_EQ(sender.verification, receiver.verification);
            for (const std::string* shown : {&senderShown, &receiverShown})
                EXPECT_EQ(shown->empty() ? sender.verification : *shown, sender.verification);
        }
    }
}

// A man in the middle who knows the code runs the exchange with each side:
// each side's string is the one it shares with him, and the two differ, so
// the users, comparing them, say no.
TEST(Handshake, AManInTheMiddleWhoKnowsTheCodeShowsTheTwoSidesDifferentStrings) {
    socketPair toSender, toReceiver;
    std::string senderShown, receiverShown, middleShown[2];
    const asked no{true, false}, yes{true, true};
    auto fromSender = std::async(std::launch::async, [&] {
        return senderHandshake(toSender.link, code("826918-4021-3377"), {.verify = answering(no, senderShown)});
    });
    auto fromReceiver = std::async(std::launch::async, [&] {
        return receiverHandshake(toReceiver.link, code("826918-4021-3377"), {.verify = answering(no, receiverShown)});
    });
    auto middleToReceiver = std::async(std::launch::async, [&] {
        return senderHandshake(toReceiver.peer, code("826918-4021-3377"), {.verify = answering(yes, middleShown[1])});
    });
    const handshakeOutcome middleToSender =
        receiverHandshake(toSender.peer, code("826918-4021-3377"), {.verify = answering(yes, middleShown[0])});
    middleToReceiver.get();
    EXPECT_EQ(middleToSender.status, exitStatus::notVerified);
    EXPECT_EQ(fromSender.get().status, exitStatus::notVerified);
    EXPECT_EQ(fromReceiver.get().status, exitStatus::notVerified);
    EXPECT_EQ(senderShown, middleShown[0]);
    EXPECT_EQ(receiverShown, middleShown[1]);
    EXPECT_NE(senderShown, receiverShown);  // they match once in 10^8 runs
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
    std::string answer;  // what the side under test sends back after its own messages of random bytes, if any
};

// The bytes of the side's own messages that are drawn at random, which open
// what it sent: the sender's first message, and its share and tag once it
// has revealed them; the receiver's opening and share.
std::size_t randomPrefix(side tested, std::string_view answered) {
    constexpr std::size_t first = 4 + sidSize + commitmentSize, reveal = cpace::pointSize + confirmTagSize;
    if (tested == side::sender) return std::min(answered.size(), first + (answered.size() >= first + reveal ? reveal : 0));
    const std::string opening = std::string("PLX") + static_cast<char>(streamVersion);
    return answered.starts_with(opening) && answered.size() >= 4 + cpace::pointSize ? 4 + cpace::pointSize : 0;
}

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
    const std::string sid(sidSize, 'S');
    const auto committed = [&](const std::string& share) {
        return opening + sid + shareCommitment(streamVersion, sid, "sender", share);
    };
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
        // A receiver of version 4 answers a version 5 opening with its own.
        {"the previous version's receiver",
         side::sender,
         {earlier},
         0,
         false,
         exitStatus::otherVersion,
         texts::fill(texts::peerVersion, "receiver", previous, ours),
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
         {committed(identity) + identity + std::string(32, 'T')},
         0,
         false,
         exitStatus::transferFailed,
         failedWith(texts::invalidShare),
         ""},
        // The share revealed must be the one committed to before the
        // receiver chose its own: a man in the middle that picks it after
        // seeing the receiver's is refused.
        {"a sender's share other than the one committed",
         side::receiver,
         {committed(someShare) + identity.substr(1) + "\x01" + std::string(32, 'T')},
         0,
         false,
         exitStatus::transferFailed,
         failedWith(texts::unlikeCommitment),
         ""},
        {"a sender's share committed to under another sid",
         side::receiver,
         {opening + std::string(sidSize, 'R') + committed(someShare).substr(4 + sidSize) + someShare +
          std::string(32, 'T')},
         0,
         false,
         exitStatus::transferFailed,
         failedWith(texts::unlikeCommitment),
         ""},
        {"a sender's forged tag",
         side::receiver,
         {committed(someShare) + someShare + std::string(32, 'T')},
         0,
         false,
         exitStatus::wrongCode,
         texts::codeWasWrong,
         "\x15"},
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
         {opening + someShare + "\x06" + std::string(32, 'T')},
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
        {"a receiver's answer that is no answer",
         side::sender,
         {opening + someShare + "T"},
         0,
         false,
         exitStatus::transferFailed,
         failedWith(texts::badHeader),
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
        answered.erase(0, randomPrefix(c.tested, answered));
        EXPECT_EQ(answered, c.answer);
    }
}

}  // namespace
}  // namespace plix::test
