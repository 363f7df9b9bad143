#include "session/session_link.hpp"

#include "messages/messages.hpp"
#include "messages/sys_message.hpp"
#include "messages/texts.hpp"
#include "report/client_texts.hpp"
#include "report/events.hpp"
#include "report/interruption.hpp"
#include "report/progress.hpp"
#include "session/handshake.hpp"
#include "store/receive_output.hpp"

#include <openssl/crypto.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

// A drawn code, shown once the relay has let refusalWait pass without
// refusing it. Unless it is the last try, a code that has a sender already
// is dropped unshown and unsaid.
struct drawnCode {
    std::chrono::milliseconds refusalWait;
    bool lastTry;
};

struct joinOutcome {
    exitStatus status = exitStatus::ok;
    bool taken = false;  // the drawn code is another sender's: draw again
};

// Sends the hello and waits for the relay's notice: ok once paired.
joinOutcome joinRelay(relayLink& link, const char* role, const pairingCode& code, const std::string& deviceId,
                      std::optional<drawnCode> drawn, int noticeLimitMs) {
    if (!link.writeAll(encodeHello({.Role = role, .Code = std::string(code.relayCode()), .DeviceID = deviceId}) +
                       '\n')) {
        say(texts::fill(texts::relayLost, sysMessage(errno)));
        return {exitStatus::connectFailed};
    }
    bool shown = false;
    auto show = [&] {
        if (!drawn || shown) return;
        std::string text = code.text();
        std::string shownLine = texts::fill(texts::codeDrawn, text);
        sayUnnoted(shownLine);
        emitCode(text);
        OPENSSL_cleanse(text.data(), text.size());
        OPENSSL_cleanse(shownLine.data(), shownLine.size());
        shown = true;
    };
    if (drawn && !link.readable(static_cast<int>(drawn->refusalWait.count()))) show();
    std::string line;
    switch (link.readLine(line, maxNoticeLine, noticeLimitMs)) {
    case relayLink::lineResult::line: break;
    case relayLink::lineResult::closed: say(texts::relayClosed); return {exitStatus::connectFailed};
    case relayLink::lineResult::failed:
        if (errno == linkTimedOut)
            say(texts::fill(texts::noNotice, std::to_string((noticeLimitMs + 999) / 1000)));
        else
            say(texts::fill(texts::relayLost, sysMessage(errno)));
        return {exitStatus::connectFailed};
    case relayLink::lineResult::tooLong: say(texts::badNotice); return {exitStatus::connectFailed};
    }
    auto reply = decodeReply(line);
    if (!reply) {
        say(texts::badNotice);
        return {exitStatus::connectFailed};
    }
    if (const auto* refused = std::get_if<relayError>(&*reply)) {
        if (drawn && !shown && !drawn->lastTry &&
            refused->Message == plix::fmt(plix::texts::senderAlreadyJoined, code.relayCode()))
            return {exitStatus::refused, true};
        say(texts::fill(texts::relaySaid, printable(refused->Message)));
        return {isPairingTimeout(refused->Message) ? exitStatus::pairingTimeout : exitStatus::refused};
    }
    show();  // paired at once: the relay holds the code
    const std::string& device = std::get<pairedMsg>(*reply).PeerDevice;
    inform(texts::fill(texts::paired, printable(device)));
    notePeerDevice(device);
    return {};
}

pairedSession dial(const relayAddress& relay) {
    pairedSession session;
    std::string error;
    session.link = relayLink::connectTo(relay, error);
    if (!session.link.open()) {
        say(error);
        session.status = exitStatus::connectFailed;
    }
    return session;
}

// What --verify asks once keyed, on the terminal.
std::optional<bool> askWhetherTheSame(std::string_view shown, const std::function<bool()>& keepAlive) {
    reportVerification(shown);
    return askWhileWanted(texts::verifyPrompt, keepAlive);
}

// The key exchange of a joined session, whose link from then on gives up
// on a peer silent for the idle limit.
pairedSession withKeys(pairedSession session, side s, const pairingCode& code, const timeLimits& limits,
                       bool verify) {
    session.link.setIdleLimit(limits.idleMs);
    const handshakeOptions options{.verify = verify ? askWhetherTheSame : verificationQuestion{}};
    auto handshake = s == side::sender ? senderHandshake(session.link, code, options)
                                       : receiverHandshake(session.link, code, options);
    session.status = handshake.status;
    if (handshake.status != exitStatus::ok) {
        say(handshake.message);
        return session;
    }
    session.channel = std::make_unique<sealedChannel>(*handshake.keys, s);
    session.resume = {std::move(handshake.keys->resume), handshake.keys->transfer};
    handshake.keys.reset();  // wipes them: the channel holds its own copies
    // From now on there is a peer to tell, and soon something staged to remove.
    deferInterruptions();
    emitPaired();
    return session;
}

}  // namespace

pairedSession pairWithPeer(const relayAddress& relay, const std::string& deviceId, const timeLimits& limits, side s,
                           const pairingCode& code, bool verify) {
    pairedSession session = dial(relay);
    if (session.status != exitStatus::ok) return session;
    session.status =
        joinRelay(session.link, s == side::sender ? "sender" : "receiver", code, deviceId, {}, limits.noticeMs).status;
    if (session.status != exitStatus::ok) return session;
    return withKeys(std::move(session), s, code, limits, verify);
}

pairedSession pairWithDrawnCode(const relayAddress& relay, const std::string& deviceId, const timeLimits& limits,
                                const codeDraw& draw, bool verify) {
    using namespace std::chrono;
    for (int tries = 1;; ++tries) {
        std::optional<pairingCode> code = draw();
        if (!code) {
            say(texts::fill(texts::noRandom, sysMessage(errno)));
            pairedSession none;
            none.status = exitStatus::localError;
            return none;
        }
        // The relay refuses a taken code as soon as the hello reaches it:
        // dialing took about a round trip.
        const auto dialed = steady_clock::now();
        pairedSession session = dial(relay);
        if (session.status != exitStatus::ok) return session;
        const auto wait = std::clamp(duration_cast<milliseconds>(2 * (steady_clock::now() - dialed)) + 100ms,
                                     milliseconds(100), milliseconds(2000));
        const joinOutcome joined =
            joinRelay(session.link, "sender", *code, deviceId,
                      drawnCode{.refusalWait = wait, .lastTry = tries == drawTries}, limits.noticeMs);
        if (joined.taken) continue;
        session.status = joined.status;
        if (session.status != exitStatus::ok) return session;
        return withKeys(std::move(session), side::sender, *code, limits, verify);
    }
}

exitStatus endInterrupted(relayLink& link, sealedChannel& channel, side s) {
    const int signal = interruptingSignal();
    sendCancel(link, channel);
    const char* peer = s == side::sender ? texts::receiverRole : texts::senderRole;
    say(texts::fill(link.wholeFrames() ? texts::interruptedTold : texts::interruptedUntold,
                    signal == SIGINT ? "SIGINT" : "SIGTERM", peer));
    return static_cast<exitStatus>(interruptedStatus(signal));
}

std::string countsText(const entryCounts& counts) { return entriesText(counts.files, counts.folders, counts.links); }

archiveProgress showArchiveProgress(progressMeter& meter) {
    return [&meter, done = std::uint64_t(0), last = std::string()](const std::string& name,
                                                                    std::uint64_t bytes) mutable {
        if (name != last) {
            meter.setName(printable(name));
            meter.nextFile();
            last = name;
        }
        meter.advance(bytes - done);
        done = bytes;
    };
}

}  // namespace plix::client
