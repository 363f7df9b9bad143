#include "session/handshake.hpp"

#include "messages/sys_message.hpp"
#include "pake/cpace.hpp"
#include "report/client_texts.hpp"
#include "report/progress.hpp"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>

namespace plix::client {
namespace {

using clock = std::chrono::steady_clock;

constexpr std::string_view magic = "PLX";
constexpr std::string_view senderAd = "sender";
constexpr std::string_view receiverAd = "receiver";
constexpr std::string_view channelPrefix = "plix relay code ";
constexpr std::size_t openingSize = magic.size() + 1;
// A version 1 receiver's keep-alive, which it may send before it has read the
// sender's first message.
constexpr char oldProbeByte = waitingByte;

// The keys of an exchange and the string its users may compare.
struct agreement {
    sessionKeys keys;
    std::string verification;
};

handshakeOutcome failed(exitStatus status, std::string message) { return {status, std::move(message), std::nullopt, {}}; }

handshakeOutcome broken(std::string_view cause) {
    return failed(exitStatus::transferFailed, texts::fill(texts::transferFailed, cause));
}

handshakeOutcome otherVersion(std::string_view peerRole, unsigned char version) {
    return failed(exitStatus::otherVersion,
                  texts::fill(texts::peerVersion, peerRole, std::to_string(version), std::to_string(streamVersion)));
}

// Reads exactly n bytes before deadline; a failed outcome otherwise.
std::optional<handshakeOutcome> readWithin(relayLink& link, char* buf, std::size_t n, clock::time_point deadline) {
    // The time left is worked out anew for each read, so the deadline bounds all n bytes together
    // and a peer that trickles single bytes cannot extend it.
    for (std::size_t got = 0; got < n;) {
        // The cast drops fractions, so with 0.6 ms to go left is 0 and the wait ends as timed out.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return broken(texts::handshakeTimedOut);
        link.setReadTimeout(static_cast<int>(left));  // never 0, which would mean no limit
        const ssize_t r = link.readSome(buf + got, n - got);
        if (r == 0) return broken(texts::peerClosed);
        if (r < 0) {
            // These are how a read reports that the timeout set above ran out, as opposed to a
            // lost connection.
            if (errno == EAGAIN || errno == EWOULDBLOCK) return broken(texts::handshakeTimedOut);
            return broken(texts::fill(texts::connectionLost, sysMessage(errno)));
        }
        got += static_cast<std::size_t>(r);
    }
    return std::nullopt;
}

// Does the write itself; an empty result means success, so callers return whatever it holds.
std::optional<handshakeOutcome> writeFailed(relayLink& link, std::string_view bytes) {
    if (link.writeAll(bytes)) return std::nullopt;
    return broken(texts::fill(texts::connectionLost, sysMessage(errno)));
}

clock::time_point deadlineIn(int timeoutMs) { return clock::now() + std::chrono::milliseconds(timeoutMs); }

// The next byte that is not a keep-alive into c, each keep-alive giving the
// peer timeoutMs again; onKeepAlive runs at the first.
std::optional<handshakeOutcome> readPastKeepAlives(relayLink& link, char& c, int timeoutMs,
                                                   const std::function<void()>& onKeepAlive = {}) {
    for (bool first = true;; first = false) {
        if (auto f = readWithin(link, &c, 1, deadlineIn(timeoutMs))) return f;
        if (c != waitingByte) return std::nullopt;
        if (first && onKeepAlive) onKeepAlive();
    }
}

std::string opening() { return std::string(magic) + static_cast<char>(streamVersion); }

pakeInputs inputsOf(const pairingCode& code) { return {code.digits(), code.relayCode()}; }

std::string channelId(const pakeInputs& inputs) { return std::string(channelPrefix) + std::string(inputs.relayCode); }

// getrandom may be interrupted or give fewer bytes than asked, so the loop goes on until the sid
// is full.
std::string drawSid() {
    std::string sid(sidSize, '\0');
    for (std::size_t got = 0; got < sid.size();) {
        const ssize_t n = ::getrandom(sid.data() + got, sid.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("getrandom failed");
        got += static_cast<std::size_t>(n);
    }
    return sid;
}

cpace::party startParty(cpace::role r, const pakeInputs& in, std::string_view sid) {
    auto p = cpace::party::start(r, in.password, channelId(in), sid, r == cpace::role::initiator ? senderAd : receiverAd);
    if (!p) throw std::runtime_error("libsodium cannot be set up");
    return std::move(*p);
}

// Borrows the point's bytes, so the result must not outlive p.
std::string_view view(const cpace::point& p) { return {reinterpret_cast<const char*>(p.data()), p.size()}; }

// The ISK of party p with the peer's share, and the keys and string it leads
// to; nothing for a share that is not a valid element.
std::optional<agreement> agree(cpace::party& p, side s, std::string_view peerShare) {
    const std::string_view ownShare = view(p.share());
    cpace::key isk;
    const bool isSender = s == side::sender;
    if (p.finish(peerShare, isSender ? receiverAd : senderAd, isk) != cpace::status::ok) return std::nullopt;
    const std::string transcript = isSender ? cpaceTranscript(ownShare, senderAd, peerShare, receiverAd)
                                            : cpaceTranscript(peerShare, senderAd, ownShare, receiverAd);
    std::optional<agreement> agreed;
    try {
        agreed = agreement{deriveSessionKeys(s, streamVersion, isk, transcript),
                           verificationString(streamVersion, isk, transcript)};
    } catch (...) {
        OPENSSL_cleanse(isk.data(), isk.size());
        throw;
    }
    OPENSSL_cleanse(isk.data(), isk.size());
    return agreed;
}

// Sends head then proof, this side's tag, wiping the copy it makes.
std::optional<handshakeOutcome> sendProof(relayLink& link, std::string head, const confirmTag& proof) {
    head += proof.view();
    auto f = writeFailed(link, head);
    OPENSSL_cleanse(head.data(), head.size());
    return f;
}

std::string_view roleOf(side s) { return s == side::sender ? texts::senderRole : texts::receiverRole; }
std::string_view peerOf(side s) { return roleOf(s == side::sender ? side::receiver : side::sender); }
std::string_view nothingMoved(side s) { return s == side::sender ? texts::nothingSent : texts::nothingReceived; }

// The peer's answer if it has come already, taken without waiting; nothing
// while only keep-alives have come. Bytes after the answer stay unread.
std::optional<char> answerSoFar(relayLink& link) {
    char c = 0;
    while (link.readSome(&c, 1, false) == 1)
        if (c != waitingByte) return c;
    return std::nullopt;
}

// This side's answer once both hold the key: what its user says to the string
// when it asks, then whether the peer's user said yes.
handshakeOutcome settle(relayLink& link, side s, agreement agreed, const handshakeOptions& options) {
    std::optional<char> early;  // the peer's answer, come while this side asked
    // A peer that said yes waits for this side's answer and is kept there; once
    // it has said anything else this side keeps quiet: the peer may be gone,
    // and writing to it could lose its answer.
    const auto keepAlive = [&] {
        if (!early) early = answerSoFar(link);
        const bool wanted = early.value_or(confirmByte) == confirmByte;
        if (wanted) link.writeAll(std::string_view(&waitingByte, 1));
        return wanted;
    };
    if (options.verify) {
        keepAlive();  // the peer shows the string too
        const std::optional<bool> same = options.verify(agreed.verification, keepAlive);
        if (same != true && early.value_or(confirmByte) == confirmByte) {
            link.writeAll(std::string_view(&unconfirmedByte, 1));
            return failed(exitStatus::notVerified,
                          texts::fill(same ? texts::verifyDeclined : texts::verifyUnasked, nothingMoved(s)));
        }
    }
    const bool peerSaidNo = early.value_or(confirmByte) != confirmByte;
    if (!peerSaidNo)
        if (auto f = writeFailed(link, std::string_view(&confirmByte, 1))) return std::move(*f);
    char answer = early.value_or(0);
    const auto showToo = [&] {
        if (!options.verify) reportVerification(agreed.verification);
    };
    if (!early)
        if (auto f = readPastKeepAlives(link, answer, options.timeoutMs, showToo)) return std::move(*f);
    if (answer == unconfirmedByte)
        return failed(exitStatus::notVerified, texts::fill(texts::peerUnconfirmed, peerOf(s), nothingMoved(s)));
    if (answer == refusalByte && s == side::receiver) return failed(exitStatus::wrongCode, texts::codeWasWrong);
    if (answer != confirmByte) return broken(texts::badHeader);
    return {exitStatus::ok, {}, std::move(agreed.keys), std::move(agreed.verification)};
}

// The receiver's opening, or why the sender stops: an older receiver's 0x15,
// another version, no plix at all.
std::optional<handshakeOutcome> readReceiverOpening(relayLink& link, clock::time_point deadline) {
    char head[openingSize];
    do {
        if (auto f = readWithin(link, head, 1, deadline)) return f;
    } while (head[0] == oldProbeByte);
    if (head[0] == refusalByte)
        return failed(exitStatus::otherVersion, texts::fill(texts::olderReceiver, std::to_string(streamVersion)));
    if (auto f = readWithin(link, head + 1, openingSize - 1, deadline)) return f;
    if (std::string_view(head, magic.size()) != magic) return broken(texts::badHeader);
    if (const auto version = static_cast<unsigned char>(head[magic.size()]); version != streamVersion)
        return otherVersion(texts::receiverRole, version);
    return std::nullopt;
}

handshakeOutcome senderExchange(relayLink& link, const pakeInputs& in, const handshakeOptions& options) {
    const std::string sid = drawSid();
    cpace::party party = startParty(cpace::role::initiator, in, sid);
    const std::string_view share = view(party.share());
    if (auto f = writeFailed(link, opening() + sid + shareCommitment(streamVersion, sid, senderAd, share)))
        return std::move(*f);

    const auto deadline = deadlineIn(options.timeoutMs);
    if (auto f = readReceiverOpening(link, deadline)) return std::move(*f);
    char peerShare[cpace::pointSize];
    if (auto f = readWithin(link, peerShare, sizeof peerShare, deadline)) return std::move(*f);
    auto agreed = agree(party, side::sender, std::string_view(peerShare, sizeof peerShare));
    if (!agreed) return broken(texts::invalidShare);
    // The receiver's share is bound now: the sender's may be seen.
    if (auto f = sendProof(link, std::string(share), agreed->keys.myTag)) return std::move(*f);

    char proof[1 + confirmTagSize];
    if (auto f = readWithin(link, proof, 1, deadlineIn(options.timeoutMs))) return std::move(*f);
    if (proof[0] == refusalByte) return failed(exitStatus::wrongCode, texts::receiverLackedCode);
    if (proof[0] != confirmByte) return broken(texts::badHeader);
    if (auto f = readWithin(link, proof + 1, confirmTagSize, deadlineIn(options.timeoutMs))) return std::move(*f);
    if (!peerTagMatches(agreed->keys, std::string_view(proof + 1, confirmTagSize))) {
        link.writeAll(std::string_view(&refusalByte, 1));
        return failed(exitStatus::wrongCode, texts::receiverLackedCode);
    }
    return settle(link, side::sender, std::move(*agreed), options);
}

// The sender's opening, or why the receiver stops, having answered a sender of
// another version so that it can tell.
std::optional<handshakeOutcome> readSenderOpening(relayLink& link, clock::time_point deadline) {
    char head[openingSize];
    if (auto f = readWithin(link, head, openingSize, deadline)) return f;
    if (std::string_view(head, magic.size()) != magic) return broken(texts::badHeader);
    if (const auto version = static_cast<unsigned char>(head[magic.size()]); version != streamVersion) {
        link.writeAll(version == 1 ? std::string(1, refusalByte) : opening());
        return otherVersion(texts::senderRole, version);
    }
    return std::nullopt;
}

handshakeOutcome receiverExchange(relayLink& link, const pakeInputs& in, const handshakeOptions& options) {
    auto deadline = deadlineIn(options.timeoutMs);
    if (auto f = readSenderOpening(link, deadline)) return std::move(*f);
    char hello[sidSize + commitmentSize];
    if (auto f = readWithin(link, hello, sizeof hello, deadline)) return std::move(*f);
    const std::string_view sid(hello, sidSize), commitment(hello + sidSize, commitmentSize);

    cpace::party party = startParty(cpace::role::responder, in, sid);
    if (auto f = writeFailed(link, opening() + std::string(view(party.share())))) return std::move(*f);

    char reveal[cpace::pointSize + confirmTagSize];
    if (auto f = readWithin(link, reveal, sizeof reveal, deadlineIn(options.timeoutMs))) return std::move(*f);
    const std::string_view peerShare(reveal, cpace::pointSize);
    if (CRYPTO_memcmp(shareCommitment(streamVersion, sid, senderAd, peerShare).data(), commitment.data(),
                      commitmentSize) != 0)
        return broken(texts::unlikeCommitment);
    auto agreed = agree(party, side::receiver, peerShare);
    if (!agreed) return broken(texts::invalidShare);
    if (!peerTagMatches(agreed->keys, std::string_view(reveal + cpace::pointSize, confirmTagSize))) {
        link.writeAll(std::string_view(&refusalByte, 1));
        return failed(exitStatus::wrongCode, texts::codeWasWrong);
    }
    if (auto f = sendProof(link, std::string(1, confirmByte), agreed->keys.myTag)) return std::move(*f);
    return settle(link, side::receiver, std::move(*agreed), options);
}

}  // namespace

handshakeOutcome senderHandshake(relayLink& link, const pairingCode& code, int timeoutMs) {
    return senderExchange(link, inputsOf(code), {.timeoutMs = timeoutMs, .verify = {}});
}

handshakeOutcome receiverHandshake(relayLink& link, const pairingCode& code, int timeoutMs) {
    return receiverExchange(link, inputsOf(code), {.timeoutMs = timeoutMs, .verify = {}});
}

handshakeOutcome senderHandshake(relayLink& link, const pairingCode& code, const handshakeOptions& options) {
    return senderExchange(link, inputsOf(code), options);
}

handshakeOutcome receiverHandshake(relayLink& link, const pairingCode& code, const handshakeOptions& options) {
    return receiverExchange(link, inputsOf(code), options);
}

handshakeOutcome senderHandshake(relayLink& link, const pakeInputs& inputs, int timeoutMs) {
    return senderExchange(link, inputs, {.timeoutMs = timeoutMs, .verify = {}});
}

handshakeOutcome receiverHandshake(relayLink& link, const pakeInputs& inputs, int timeoutMs) {
    return receiverExchange(link, inputs, {.timeoutMs = timeoutMs, .verify = {}});
}

}  // namespace plix::client
