// SIGINT and SIGTERM. Until a session is keyed there is nothing to undo or
// to tell a peer, and either signal ends plix at once with 128 + its number.
// From then on the signal is only noted, and wakes every wait that goes
// through waitReady(): the wait fails with interruptedErr, what was staged
// is removed as the failure unwinds, the peer is sent the cancel, and plix
// ends with 128 + the signal's number.
#pragma once

#include <cerrno>
#include <functional>
#include <thread>

namespace plix::client {

// The errno of a wait that a signal cut short: no call that plix makes sets
// it otherwise.
inline constexpr int interruptedErr = ECANCELED;

// Installs the handlers of SIGINT and SIGTERM, once, before anything else.
void catchInterruptions();
// From now on a signal is noted rather than ending plix at once.
void deferInterruptions();
bool interruptionsDeferred();
// The signal that came, or 0.
int interruptingSignal();
// 128 + the signal: the status plix ends with.
inline int interruptedStatus(int signal) { return 128 + signal; }

// Waits up to ms (negative: no limit) for events on fd: 1 when they came,
// 0 when ms passed, -1 with errno set when it failed, interruptedErr when a
// signal came (also one that came before the call).
int waitReady(int fd, short events, int ms);

// A helper thread running run, to which SIGINT and SIGTERM are never
// delivered: the signal's wake-up reaches the thread that runs the transfer.
std::thread signalFreeThread(std::function<void()> run);

}  // namespace plix::client
