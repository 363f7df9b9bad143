#include "session/handshake.hpp"

#include "messages/sys_message.hpp"
#include "pake/cpace.hpp"
#include "report/client_texts.hpp"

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
constexpr char oldProbeByte = 0x16;

handshakeOutcome failed(exitStatus status, std::string message) { return {status, std::move(message), std::nullopt}; }

handshakeOutcome broken(std::string_view cause) {
    return failed(exitStatus::transferFailed, texts::fill(texts::transferFailed, cause));
}

handshakeOutcome otherVersion(std::string_view peerRole, unsigned char version) {
    return failed(exitStatus::otherVersion,
                  texts::fill(texts::peerVersion, peerRole, std::to_string(version), std::to_string(streamVersion)));
}

// Reads exactly n bytes before deadline; a failed outcome otherwise.
std::optional<handshakeOutcome> readWithin(relayLink& link, char* buf, std::size_t n, clock::time_point deadline) {
    for (std::size_t got = 0; got < n;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        if (left <= 0) return broken(texts::handshakeTimedOut);
        link.setReadTimeout(static_cast<int>(left));  // never 0, which would mean no limit
        const ssize_t r = link.readSome(buf + got, n - got);
        if (r == 0) return broken(texts::peerClosed);
        if (r < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return broken(texts::handshakeTimedOut);
            return broken(texts::fill(texts::connectionLost, sysMessage(errno)));
        }
        got += static_cast<std::size_t>(r);
    }
    return std::nullopt;
}

std::optional<handshakeOutcome> writeFailed(relayLink& link, std::string_view bytes) {
    if (link.writeAll(bytes)) return std::nullopt;
    return broken(texts::fill(texts::connectionLost, sysMessage(errno)));
}

clock::time_point deadlineIn(int timeoutMs) { return clock::now() + std::chrono::milliseconds(timeoutMs); }

std::string opening() { return std::string(magic) + static_cast<char>(streamVersion); }

std::string channelId(const pakeInputs& inputs) { return std::string(channelPrefix) + std::string(inputs.relayCode); }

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

cpace::party startParty(cpace::role r, const pakeInputs& inputs, std::string_view sid) {
    auto p = cpace::party::start(r, inputs.password, channelId(inputs), sid,
                                 r == cpace::role::initiator ? senderAd : receiverAd);
    if (!p) throw std::runtime_error("libsodium cannot be set up");
    return std::move(*p);
}

std::string_view view(const cpace::point& p) { return {reinterpret_cast<const char*>(p.data()), p.size()}; }

// The ISK of party p with the peer's share, and the keys it leads to; nothing
// for a share that is not a valid element.
std::optional<sessionKeys> agree(cpace::party& p, side s, std::string_view peerShare) {
    const std::string_view ownShare = view(p.share());
    cpace::key isk;
    const bool isSender = s == side::sender;
    if (p.finish(peerShare, isSender ? receiverAd : senderAd, isk) != cpace::status::ok) return std::nullopt;
    const std::string transcript = isSender ? cpaceTranscript(ownShare, senderAd, peerShare, receiverAd)
                                            : cpaceTranscript(peerShare, senderAd, ownShare, receiverAd);
    std::optional<sessionKeys> keys;
    try {
        keys = deriveSessionKeys(s, streamVersion, isk, transcript);
    } catch (...) {
        OPENSSL_cleanse(isk.data(), isk.size());
        throw;
    }
    OPENSSL_cleanse(isk.data(), isk.size());
    return keys;
}

pakeInputs inputsOf(const pairingCode& code) { return {code.digits(), code.relayCode()}; }

}  // namespace

handshakeOutcome senderHandshake(relayLink& link, const pairingCode& code, int timeoutMs) {
    return senderHandshake(link, inputsOf(code), timeoutMs);
}

handshakeOutcome receiverHandshake(relayLink& link, const pairingCode& code, int timeoutMs) {
    return receiverHandshake(link, inputsOf(code), timeoutMs);
}

handshakeOutcome senderHandshake(relayLink& link, const pakeInputs& code, int timeoutMs) {
    const std::string sid = drawSid();
    cpace::party party = startParty(cpace::role::initiator, code, sid);
    if (auto f = writeFailed(link, opening() + sid + std::string(view(party.share())))) return std::move(*f);

    const auto deadline = deadlineIn(timeoutMs);
    char head[openingSize];
    do {
        if (auto f = readWithin(link, head, 1, deadline)) return std::move(*f);
    } while (head[0] == oldProbeByte);
    if (head[0] == refusalByte)
        return failed(exitStatus::otherVersion, texts::fill(texts::olderReceiver, std::to_string(streamVersion)));
    if (auto f = readWithin(link, head + 1, openingSize - 1, deadline)) return std::move(*f);
    if (std::string_view(head, magic.size()) != magic) return broken(texts::badHeader);
    if (const auto version = static_cast<unsigned char>(head[magic.size()]); version != streamVersion)
        return otherVersion(texts::receiverRole, version);

    char reply[cpace::pointSize + confirmTagSize];
    if (auto f = readWithin(link, reply, sizeof reply, deadline)) return std::move(*f);
    auto keys = agree(party, side::sender, std::string_view(reply, cpace::pointSize));
    if (!keys) return broken(texts::invalidShare);
    if (!peerTagMatches(*keys, std::string_view(reply + cpace::pointSize, confirmTagSize))) {
        link.writeAll(std::string_view(&refusalByte, 1));
        return failed(exitStatus::wrongCode, texts::receiverLackedCode);
    }
    std::string confirmation = confirmByte + std::string(keys->myTag.view());
    auto f = writeFailed(link, confirmation);
    OPENSSL_cleanse(confirmation.data(), confirmation.size());
    if (f) return std::move(*f);
    return {exitStatus::ok, {}, std::move(keys)};
}

handshakeOutcome receiverHandshake(relayLink& link, const pakeInputs& code, int timeoutMs) {
    auto deadline = deadlineIn(timeoutMs);
    char head[openingSize];
    if (auto f = readWithin(link, head, openingSize, deadline)) return std::move(*f);
    if (std::string_view(head, magic.size()) != magic) return broken(texts::badHeader);
    if (const auto version = static_cast<unsigned char>(head[magic.size()]); version != streamVersion) {
        link.writeAll(version == 1 ? std::string(1, refusalByte) : opening());
        return otherVersion(texts::senderRole, version);
    }
    char hello[sidSize + cpace::pointSize];
    if (auto f = readWithin(link, hello, sizeof hello, deadline)) return std::move(*f);

    cpace::party party = startParty(cpace::role::responder, code, std::string_view(hello, sidSize));
    auto keys = agree(party, side::receiver, std::string_view(hello + sidSize, cpace::pointSize));
    if (!keys) return broken(texts::invalidShare);
    std::string reply = opening() + std::string(view(party.share())) + std::string(keys->myTag.view());
    auto f = writeFailed(link, reply);
    OPENSSL_cleanse(reply.data(), reply.size());
    if (f) return std::move(*f);

    deadline = deadlineIn(timeoutMs);
    char answer[1 + confirmTagSize];
    if (auto f2 = readWithin(link, answer, 1, deadline)) return std::move(*f2);
    if (answer[0] == refusalByte) return failed(exitStatus::wrongCode, texts::codeWasWrong);
    if (answer[0] != confirmByte) return broken(texts::badHeader);
    if (auto f2 = readWithin(link, answer + 1, confirmTagSize, deadline)) return std::move(*f2);
    if (!peerTagMatches(*keys, std::string_view(answer + 1, confirmTagSize)))
        return failed(exitStatus::wrongCode, texts::codeWasWrong);
    return {exitStatus::ok, {}, std::move(keys)};
}

}  // namespace plix::client
