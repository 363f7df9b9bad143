#include "session/session_link.hpp"

#include "messages/messages.hpp"
#include "messages/sys_message.hpp"
#include "messages/texts.hpp"
#include "report/client_texts.hpp"
#include "report/progress.hpp"
#include "session/handshake.hpp"

#include <openssl/crypto.h>

#include <cerrno>
#include <utility>

namespace plix::client {
namespace {

// The relay's notice may carry a device id of up to its 64 KiB hello line,
// escaped.
constexpr std::size_t maxNoticeLine = 1 << 20;

bool isPairingTimeout(std::string_view message) {
    std::string_view format = plix::texts::pairingTimeout;
    return message.starts_with(format.substr(0, format.find("%s")));
}

// Sends the hello and waits for the relay's notice: ok once paired.
exitStatus joinRelay(relayLink& link, const char* role, const pairingCode& code, const std::string& deviceId,
                     bool announceCode, int noticeLimitMs) {
    if (!link.writeAll(encodeHello({.Role = role, .Code = std::string(code.relayCode()), .DeviceID = deviceId}) +
                       '\n')) {
        say(texts::fill(texts::relayLost, sysMessage(errno)));
        return exitStatus::connectFailed;
    }
    if (announceCode) {
        std::string shown = code.text();
        std::string line = texts::fill(texts::codeDrawn, shown);
        say(line);
        OPENSSL_cleanse(shown.data(), shown.size());
        OPENSSL_cleanse(line.data(), line.size());
    }
    std::string line;
    switch (link.readLine(line, maxNoticeLine, noticeLimitMs)) {
    case relayLink::lineResult::line: break;
    case relayLink::lineResult::closed: say(texts::relayClosed); return exitStatus::connectFailed;
    case relayLink::lineResult::failed:
        if (errno == linkTimedOut)
            say(texts::fill(texts::noNotice, std::to_string((noticeLimitMs + 999) / 1000)));
        else
            say(texts::fill(texts::relayLost, sysMessage(errno)));
        return exitStatus::connectFailed;
    case relayLink::lineResult::tooLong: say(texts::badNotice); return exitStatus::connectFailed;
    }
    auto reply = decodeReply(line);
    if (!reply) {
        say(texts::badNotice);
        return exitStatus::connectFailed;
    }
    if (const auto* refused = std::get_if<relayError>(&*reply)) {
        say(texts::fill(texts::relaySaid, printable(refused->Message)));
        return isPairingTimeout(refused->Message) ? exitStatus::pairingTimeout : exitStatus::refused;
    }
    say(texts::fill(texts::paired, printable(std::get<pairedMsg>(*reply).PeerDevice)));
    return exitStatus::ok;
}

}  // namespace

pairedSession pairWithPeer(const relayAddress& relay, const std::string& deviceId, const timeLimits& limits, side s,
                           const pairingCode& code, bool announceCode) {
    pairedSession session;
    std::string error;
    session.link = relayLink::connectTo(relay, error);
    if (!session.link.open()) {
        say(error);
        session.status = exitStatus::connectFailed;
        return session;
    }
    const bool sender = s == side::sender;
    session.status =
        joinRelay(session.link, sender ? "sender" : "receiver", code, deviceId, announceCode, limits.noticeMs);
    if (session.status != exitStatus::ok) return session;
    session.link.setIdleLimit(limits.idleMs);

    auto handshake = sender ? senderHandshake(session.link, code) : receiverHandshake(session.link, code);
    session.status = handshake.status;
    if (handshake.status != exitStatus::ok) {
        say(handshake.message);
        return session;
    }
    session.channel = std::make_unique<sealedChannel>(*handshake.keys, s);
    handshake.keys.reset();  // wipes them: the channel holds its own copies
    return session;
}

archiveProgress showArchiveProgress(progressMeter& meter) {
    return [&meter, done = std::uint64_t(0)](const std::string& name, std::uint64_t bytes) mutable {
        meter.setName(printable(name));
        meter.advance(bytes - done);
        done = bytes;
    };
}

}  // namespace plix::client
