// Moving the sealed stream (sealed_frames.hpp) once the key exchange has
// given both sides their keys.
//
// The relay passes no half-close on, so a side learns that its peer has gone
// only when a write towards the peer fails and the relay closes both
// connections. A side that has waited probeIntervalMs for its peer therefore
// sends a sealed probe, which the peer skips: the receiver while the stream is
// idle, the sender while it waits for the verdict.
#pragma once

#include "exit_status.hpp"
#include "key_schedule.hpp"
#include "progress.hpp"
#include "relay_link.hpp"
#include "sealed_frames.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace plix::client {

inline constexpr int probeIntervalMs = 1000;

// What one side seals and opens under the keys of a session: its own frames
// and its peer's, each numbered from 0.
struct sealedChannel {
    sealedChannel(const sessionKeys& keys, side s)
        : out(keys.sendKey),
          in(keys.receiveKey, s == side::sender ? direction::receiverToSender : direction::senderToReceiver) {}

    sealedEncoder out;
    sealedDecoder in;
};

struct transferOutcome {
    exitStatus status = exitStatus::ok;
    std::string message;  // what to tell the user when status is not ok
    std::uint64_t bytes = 0;
};

// Sends everything read from in (named inputName in messages), announcing
// size when it is known, and waits for the receiver's verdict.
transferOutcome sendStream(relayLink& link, sealedChannel& channel, int in, const std::string& inputName,
                           std::optional<std::uint64_t> size, progressMeter& meter);

// Receives one stream into out (named outputName in messages) and checks it.
// Sends nothing back but probes: the caller stores the output, then answers
// with sendVerdict.
transferOutcome receiveStream(relayLink& link, sealedChannel& channel, int out, const std::string& outputName,
                              progressMeter& meter);

// Tells the sender whether the stream arrived and was stored, then waits a
// little for the relay to end.
void sendVerdict(relayLink& link, sealedChannel& channel, bool intact);

}  // namespace plix::client
