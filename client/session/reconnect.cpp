/*
 * Dials the relay again until an attempt is keyed, the time limit passes or a signal comes.
 * keyedAttempt takes the attempt number from counter_ and hands it to tryAttempt, which connects,
 * says hello, waits for the reply and runs the key exchange; the result decides what counter_
 * learns and whether to pause. Both resume calls loop over keyedAttempt, since a keyed link can
 * still break before the offset has crossed it.
 */
#include "session/reconnect.hpp"

#include "messages/fmt.hpp"
#include "messages/messages.hpp"
#include "messages/texts.hpp"
#include "report/interruption.hpp"
#include "report/progress.hpp"
#include "secure/sealed_frames.hpp"
#include "session/handshake.hpp"

#include <algorithm>
#include <cerrno>

namespace plix::client {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto firstBackOff = milliseconds(500);
constexpr auto longestBackOff = milliseconds(30000);
constexpr std::size_t maxNoticeLine = 1 << 20;

int msUntil(clock::time_point t) {
    // At least 1 even once t has passed, because readLine and setReadTimeout take 0 as no limit at
    // all.
    return static_cast<int>(std::max<long long>(1, std::chrono::duration_cast<milliseconds>(t - clock::now()).count()));
}

bool isTaken(const std::string& message, std::string_view code) {
    // The whole text must match, filled in with this code; a refusal worded differently ends as
    // again, and counter_ is not told.
    return message == plix::fmt(plix::texts::senderAlreadyJoined, code) ||
           message == plix::fmt(plix::texts::receiverAlreadyJoined, code);
}

// Reads the receiver's frames until its resume has come, which it sends as
// soon as it is keyed. Without probing: a probe sealed before the offset is
// known would carry the wrong one; and since the relay tells a side of its
// peer's end only when it writes, the wait is short, and an attempt whose
// receiver has gone (or never heard the confirmation) is given up after it.
std::optional<std::uint64_t> awaitResume(relayLink& link, sealedDecoder& in, int idleMs) {
    char buf[512];
    const auto deadline = clock::now() + milliseconds(idleMs);
    while (!in.resumeOffset()) {
        // The deadline is checked here because msUntil never gives 0 and would let the reads go on
        // past it.
        if (in.current() == sealedDecoder::state::corrupt || in.complete() || clock::now() >= deadline)
            return std::nullopt;
        link.setReadTimeout(msUntil(deadline));
        const ssize_t n = link.readSome(buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        for (std::string_view input(buf, static_cast<std::size_t>(n)); !input.empty();) {
            const auto step = in.next(input);
            if (step.used == 0) break;
            input.remove_prefix(step.used);
        }
    }
    return in.resumeOffset();
}

}  // namespace

// Only keyed fills out; on the other paths link goes out of scope and closes its socket. The relay
// code and the password both come from n, so the two sides meet only on the same n.
reconnector::tried reconnector::tryAttempt(std::uint64_t n, int waitMs, reconnected& out) {
    const attemptSecrets secrets = deriveAttempt(keys_.secret, streamVersion, n);
    std::string error;
    relayLink link = relayLink::connectTo(relay_, error);
    if (!link.open()) return tried::unreachable;
    const char* role = side_ == side::sender ? "sender" : "receiver";
    if (!link.writeAll(encodeHello({.Role = role, .Code = secrets.relayCode, .DeviceID = deviceId_}) + '\n'))
        return tried::unreachable;
    std::string line;
    if (link.readLine(line, maxNoticeLine, waitMs) != relayLink::lineResult::line) return tried::again;
    const auto reply = decodeReply(line);
    if (!reply) return tried::again;
    if (const auto* refused = std::get_if<relayError>(&*reply))
        return isTaken(refused->Message, secrets.relayCode) ? tried::taken : tried::again;
    link.setIdleLimit(limits_.idleMs);
    const pakeInputs inputs{secrets.password.view(), secrets.relayCode};
    auto agreed = side_ == side::sender ? senderHandshake(link, inputs, limits_.idleMs)
                                        : receiverHandshake(link, inputs, limits_.idleMs);
    // Handled like an occupied code: keyedAttempt tells counter_ and asks it for a candidate
    // again.
    if (agreed.status == exitStatus::wrongCode) return tried::taken;
    if (agreed.status != exitStatus::ok) return tried::again;
    if (side_ == side::sender)
        counter_.keyedAsSender(n);
    else
        counter_.keyedAsReceiver(n);
    changed();
    out.channel = std::make_unique<sealedChannel>(*agreed.keys, side_, keys_.transfer, 0);
    out.link = std::move(link);
    return tried::keyed;
}

std::optional<reconnected> reconnector::keyedAttempt(clock::time_point until) {
    auto backOff = firstBackOff;
    // A signal ends the attempts: the transfer is given up, not resumed.
    for (unsigned k = 0; clock::now() < until && interruptingSignal() == 0; ++k) {
        reportReconnecting(k + 1);
        const std::uint64_t n = counter_.candidate(k);
        // With 600000 ms left, an unsure side waits 3000 ms for the reply, a sure one up to all
        // that is left.
        const int waitMs = counter_.unsure() ? std::min(alternateWaitMs, msUntil(until)) : msUntil(until);
        reconnected out;
        switch (tryAttempt(n, waitMs, out)) {
        case tried::keyed: return out;
        case tried::taken:
            counter_.taken(n);
            changed();
            break;
        case tried::again: break;
        case tried::unreachable:
            // No descriptor is watched, so this is a plain pause that a signal can end. The waits
            // run 500, 1000, 2000 and so on to 16000, then 30000, as 32000 is capped.
            waitReady(-1, 0, static_cast<int>(std::min(backOff, milliseconds(msUntil(until))).count()));
            backOff = std::min(2 * backOff, longestBackOff);
            break;
        }
    }
    return std::nullopt;
}

std::optional<reconnected> reconnector::resumeReceiving(std::uint64_t offset) {
    const auto until = clock::now() + milliseconds(limitMs_);
    while (auto out = keyedAttempt(until)) {
        out->offset = offset;
        // A failed write drops this link and dials anew under the same until, so all the retries
        // share one limit.
        if (out->link.writeAll(out->channel->out.resume(offset))) return out;
    }
    return std::nullopt;
}

std::optional<reconnected> reconnector::resumeSending(std::uint64_t sent) {
    const auto until = clock::now() + milliseconds(limitMs_);
    while (auto out = keyedAttempt(until)) {
        const auto offset = awaitResume(out->link, out->channel->in, std::min(limits_.idleMs, resumeWaitMs));
        if (!offset) continue;
        // Told only now: the resume came sealed under this attempt's keys, which shows that the
        // receiver is keyed too.
        counter_.peerKeyed();
        changed();
        // With sent at 1000, an offset of 1200 becomes 1000, and the channel starts at the same
        // capped value.
        out->offset = std::min(*offset, sent);
        out->channel->out.startAt(out->offset);
        return out;
    }
    return std::nullopt;
}

}  // namespace plix::client
