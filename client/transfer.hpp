// Moving the framed stream once the relay has paired the two sides.
#pragma once

#include "exit_status.hpp"
#include "progress.hpp"
#include "relay_link.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace plix::client {

struct transferOutcome {
    exitStatus status = exitStatus::ok;
    std::string message;  // what to tell the user when status is not ok
    std::uint64_t bytes = 0;
};

// Sends everything read from in (named inputName in messages), announcing
// size when it is known, and waits for the receiver's verdict.
transferOutcome sendStream(relayLink& link, int in, const std::string& inputName, std::optional<std::uint64_t> size,
                           progressMeter& meter);

// Receives one stream into out (named outputName in messages) and checks it.
// Sends nothing back: the caller stores the output, then answers with
// sendVerdict.
transferOutcome receiveStream(relayLink& link, int out, const std::string& outputName, progressMeter& meter);

// Tells the sender whether the stream arrived and was stored, then waits a
// little for the relay to end.
void sendVerdict(relayLink& link, bool intact);

}  // namespace plix::client
