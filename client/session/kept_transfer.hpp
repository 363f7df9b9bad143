// A transfer's state kept for a restart (transfer_state.hpp), as both
// sessions take it: the keys written on the first attempt and read on the
// next run, the attempt counter kept as it changes, and the interrupted
// outcome that names where the state is.
#pragma once

#include "session/reconnect.hpp"
#include "session/transfer.hpp"
#include "session/transfer_state.hpp"

#include <optional>

namespace plix::client {

// The relay as a state's name takes it.
inline std::string relayKey(const relayAddress& relay) { return relay.host + ":" + relay.port; }

// Writes keys and the first counter into state; says why when it cannot,
// and then the transfer goes on without one: false.
bool keepTransfer(transferState& state, const resumeKeys& keys);

// The keys a state holds; nothing when they are not well formed.
std::optional<resumeKeys> keptKeys(const transferState& state);

// The reconnector goes on from the state's counter and keeps it there.
void keepCounterIn(reconnector& resume, transferState& state);

// An interrupted outcome names where its state is; any other that is not
// ok forgets the state when forgetOnFailure says so, and one that is ok
// removes it.
void settleState(transferOutcome& outcome, const transferState& state, bool forgetOnFailure);

}  // namespace plix::client
