// The key exchange that opens a transfer, once the relay has paired the two
// sides: CPace over the whole code, then explicit key confirmation in both
// directions, before any stream byte moves.
//
// On the wire, after the relay's "paired" notice:
//   sender -> receiver    "PLX" 0x04, sid (16 bytes), Ya (32 bytes);
//   receiver -> sender    "PLX" 0x04, Yb (32 bytes), the receiver's tag (32);
//   sender -> receiver    0x06 and the sender's tag (32) if the receiver's tag
//                         is the one expected; otherwise 0x15 alone, and the
//                         sender stops.
// The receiver checks the sender's tag; then the sealed stream flows
// (sealed_frames.hpp) under the keys both sides derived (key_schedule.hpp).
// The sender's 0x15 is not authenticated: whoever could forge it could as well
// cut the connection. It lets the receiver tell a wrong code from a lost one.
//
// CPace's inputs (cpace.hpp), the sender its initiator:
//   PRS  the fourteen digits of the code: all of it that is secret, and its
//        six relay digits too, so that a mistyped digit anywhere fails here
//        (a later attempt of a transfer: its derived secret);
//   CI   "plix relay code " and the six digits: the pairing at the relay this
//        exchange belongs to (a later attempt: its derived relay code);
//   sid  16 bytes the sender draws from getrandom(2) for this exchange alone,
//        so that no message of one transfer fits another;
//   ADa  "sender", ADb "receiver": the roles, so that neither side's messages
//        can be reflected back to it as the other's.
//
// "PLX" and the stream version (sealed_frames.hpp) open both sides' first
// message, and the keys are derived under that version (key_schedule.hpp). A
// receiver that reads another version names it and answers with its own
// opening, which a sender of version 2 or later reads in turn and names; to
// version 1 (the clear framing, "PLX" 0x01 and the size) it answers 0x15
// instead, the byte by which a version 1 sender learns that its stream was
// refused. A sender that reads 0x15 where "PLX" belongs has met an older
// receiver, which answers so to an opening it does not know.
//
// Every read of the exchange has a time limit: the peer is paired already, so
// its message is due at once.
#pragma once

#include "report/exit_status.hpp"
#include "secure/key_schedule.hpp"
#include "secure/sealed_frames.hpp"
#include "session/pairing_code.hpp"
#include "session/relay_link.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace plix::client {

inline constexpr std::size_t sidSize = 16;
inline constexpr char confirmByte = 0x06;
inline constexpr char refusalByte = 0x15;
inline constexpr int handshakeTimeoutMs = 30000;

struct handshakeOutcome {
    exitStatus status = exitStatus::ok;
    std::string message;  // what to tell the user when status is not ok
    std::optional<sessionKeys> keys;  // once both sides have confirmed the key
};

// CPace's password and the relay code its channel id names: the fourteen
// digits and the six of a typed code, or a later attempt's derived secret
// and code (key_schedule.hpp), with which the same exchange runs.
struct pakeInputs {
    std::string_view password;
    std::string_view relayCode;
};

// Each plays its side of the exchange on link, with at most timeoutMs for each
// message of the peer. Throws std::runtime_error if the libraries fail.
handshakeOutcome senderHandshake(relayLink& link, const pairingCode& code, int timeoutMs = handshakeTimeoutMs);
handshakeOutcome receiverHandshake(relayLink& link, const pairingCode& code, int timeoutMs = handshakeTimeoutMs);
handshakeOutcome senderHandshake(relayLink& link, const pakeInputs& inputs, int timeoutMs = handshakeTimeoutMs);
handshakeOutcome receiverHandshake(relayLink& link, const pakeInputs& inputs, int timeoutMs = handshakeTimeoutMs);

}  // namespace plix::client
