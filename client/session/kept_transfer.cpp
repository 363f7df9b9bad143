/*
 * Moves the resume keys and attempt counter between a running transfer and its saved state, and
 * decides from the outcome whether that state stays.
 */
#include "session/kept_transfer.hpp"

#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"
#include "report/progress.hpp"

#include <cerrno>

namespace plix::client {

bool keepTransfer(transferState& state, const resumeKeys& keys) {
    // An empty path means there is nowhere to keep state: false without a message, unlike a failed
    // save.
    if (state.path().empty()) return false;
    state.setKeys(keys.secret, keys.transfer);
    state.setCounter(attemptCounter{});
    if (state.save()) return true;
    say(texts::fill(texts::cannotKeepState, state.path(), sysMessage(errno)));
    return false;
}

std::optional<resumeKeys> keptKeys(const transferState& state) {
    resumeKeys keys;
    if (!state.keys(keys.secret, keys.transfer)) return std::nullopt;
    return keys;
}

void keepCounterIn(reconnector& resume, transferState& state) {
    resume.startFrom(state.counter());
    // The callback holds state by reference, so state must outlive the reconnector's use of it.
    resume.keepCounterWith([&state](const attemptCounter& counter) {
        state.setCounter(counter);
        state.save();
    });
}

void settleState(transferOutcome& outcome, const transferState& state, bool forgetOnFailure) {
    // Returns before remove and forget, so the next run still finds the state.
    if (outcome.status == exitStatus::interrupted) {
        outcome.message = texts::fill(texts::stateKeptIn, outcome.message, state.path());
        return;
    }
    if (outcome.status == exitStatus::ok)
        state.remove();
    else if (forgetOnFailure)
        state.forget();
}

}  // namespace plix::client
