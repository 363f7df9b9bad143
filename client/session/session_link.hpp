// What both sides of a session do before the stream: connect to the relay,
// join the code, and agree on the keys with the peer.
#pragma once

#include "archive/archive_plan.hpp"
#include "report/exit_status.hpp"
#include "report/progress.hpp"
#include "secure/key_schedule.hpp"
#include "session/pairing_code.hpp"
#include "session/relay_link.hpp"
#include "session/transfer.hpp"

#include <memory>
#include <string>

namespace plix::client {

struct pairedSession {
    exitStatus status = exitStatus::ok;  // of the failure, told already, when not ok
    relayLink link;
    std::unique_ptr<sealedChannel> channel;  // once status is ok
};

// Dials relay and joins code as deviceId, waiting for the relay's notice
// and then the peer within limits. announceCode: show the code (one drawn
// for this session) once the hello is sent.
pairedSession pairWithPeer(const relayAddress& relay, const std::string& deviceId, const timeLimits& limits, side s,
                           const pairingCode& code, bool announceCode);

// Counts an archive's progress on meter, with the name of the file moving.
archiveProgress showArchiveProgress(progressMeter& meter);

}  // namespace plix::client
