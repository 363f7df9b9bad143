// What both sides of a session do before the stream: connect to the relay,
// join the code, and agree on the keys with the peer.
#pragma once

#include "archive/archive_plan.hpp"
#include "report/exit_status.hpp"
#include "report/progress.hpp"
#include "secure/key_schedule.hpp"
#include "session/pairing_code.hpp"
#include "session/reconnect.hpp"
#include "session/relay_link.hpp"
#include "session/transfer.hpp"

#include <memory>
#include <string>

namespace plix::client {

struct pairedSession {
    exitStatus status = exitStatus::ok;  // of the failure, told already, when not ok
    relayLink link;
    std::unique_ptr<sealedChannel> channel;  // once status is ok
    resumeKeys resume;  // for the later attempts, once status is ok
};

// Dials relay and joins code as deviceId, waiting for the relay's notice
// and then the peer within limits. With verify, once keyed, the verification
// string is shown and the user asked on the terminal whether the other device
// shows the same (handshake.hpp).
pairedSession pairWithPeer(const relayAddress& relay, const std::string& deviceId, const timeLimits& limits, side s,
                           const pairingCode& code, bool verify = false);

// As the sender, with a code from draw: the hello goes first, and the code
// is shown only once the relay has not refused it within a round trip or
// two; a code that has a sender already is dropped unshown for the next
// draw, up to drawTries draws.
inline constexpr int drawTries = 5;
pairedSession pairWithDrawnCode(const relayAddress& relay, const std::string& deviceId, const timeLimits& limits,
                                const codeDraw& draw, bool verify = false);

// Once a signal has stopped a keyed session (interruption.hpp): sends the
// peer the cancel, says so, and gives the status of the signal.
// The link and channel are those the stream last went over: a reconnection
// gives the session new ones.
exitStatus endInterrupted(relayLink& link, sealedChannel& channel, side s);

// "2 files and 1 folder".
std::string countsText(const entryCounts& counts);

// Counts an archive's progress on meter, with the name of the file moving.
archiveProgress showArchiveProgress(progressMeter& meter);

}  // namespace plix::client
