// The key exchange that opens a transfer, once the relay has paired the two
// sides: CPace over the whole code, then explicit key confirmation in both
// directions, before any stream byte moves.
//
// On the wire, after the relay's "paired" notice:
//   sender -> receiver    "PLX" 0x05, sid (16 bytes), the commitment to Ya
//                         (32, key_schedule.hpp);
//   receiver -> sender    "PLX" 0x05, Yb (32 bytes);
//   sender -> receiver    Ya (32 bytes), the sender's tag (32);
//   receiver -> sender    0x06 and the receiver's tag (32) if Ya is the share
//                         committed to and the sender's tag the one expected;
//                         0x15 alone, and the receiver stops, if the tag is
//                         not; nothing, and it stops, if the share is not;
//   each side, once it has checked the other's tag, sends its answer: 0x06,
//   or 0x18 when its user did not confirm the verification string, and
//   reads the other's. A side that asks its user (--verify) sends 0x16, a
//   keep-alive, first and then once a second until the answer; the side
//   that reads 0x16 shows the string too. A sender that finds the
//   receiver's tag wrong answers 0x15.
// Then the sealed stream flows (sealed_frames.hpp) under the keys both sides
// derived (key_schedule.hpp). The sender sends its answer and the stream's
// first frames at once; the receiver's answer follows its tag at once unless
// it asks its user, so the exchange is four flights before the stream.
//
// The commitment is what keeps a man in the middle who knows the code from
// choosing the strings: it must send its Yb' to the sender before it has seen
// Ya, which the sender's commitment binds, and its Ya' to the receiver is
// bound by its own commitment before the receiver draws Yb. Whichever of the
// two sessions is settled last, its string is set by a share the honest side
// drew or revealed after the other session's string was fixed: the two match
// with the chance that two independent 8-digit strings match, 10^-8 (2^-26.5)
// for each attempt, each of which the users see (ARCHITECTURE.md).
//
// The answers, 0x15 and 0x16 are not authenticated: whoever could forge a no
// could as well cut the connection, a forged yes brings the stream, sealed,
// to a side that holds the keys and has stopped, and a man in the middle
// holds both sessions' keys anyway. 0x15 lets the sender tell a wrong code
// from a lost one; 0x18 lets a side tell the peer's no from a broken stream.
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
// its message is due at once; a keep-alive starts the limit again.
#pragma once

#include "report/exit_status.hpp"
#include "secure/key_schedule.hpp"
#include "secure/sealed_frames.hpp"
#include "session/pairing_code.hpp"
#include "session/relay_link.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace plix::client {

inline constexpr std::size_t sidSize = 16;
inline constexpr char confirmByte = 0x06;
inline constexpr char refusalByte = 0x15;
inline constexpr char waitingByte = 0x16;
inline constexpr char unconfirmedByte = 0x18;
inline constexpr int handshakeTimeoutMs = 30000;

struct handshakeOutcome {
    exitStatus status = exitStatus::ok;
    std::string message;  // what to tell the user when status is not ok
    std::optional<sessionKeys> keys;  // once both sides have confirmed the key
    std::string verification;  // the string both users may compare, once keyed
};

// What a side asks its user once both sides hold the key: whether the other
// device shows the same string shown. keepAlive, which the question calls
// about once a second while the answer waits, tells the peer this side is
// still there, and returns false once the peer has said no: the question
// then ends, as a no. true once the user confirmed it; false on any other
// answer; nothing when there is no one to ask (no terminal, --no-input).
using verificationQuestion =
    std::function<std::optional<bool>(std::string_view shown, const std::function<bool()>& keepAlive)>;

struct handshakeOptions {
    int timeoutMs = handshakeTimeoutMs;
    verificationQuestion verify;  // empty: this side does not ask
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
// The same, asking options.verify once keyed when it is set.
handshakeOutcome senderHandshake(relayLink& link, const pairingCode& code, const handshakeOptions& options);
handshakeOutcome receiverHandshake(relayLink& link, const pairingCode& code, const handshakeOptions& options);
handshakeOutcome senderHandshake(relayLink& link, const pakeInputs& inputs, int timeoutMs = handshakeTimeoutMs);
handshakeOutcome receiverHandshake(relayLink& link, const pakeInputs& inputs, int timeoutMs = handshakeTimeoutMs);

}  // namespace plix::client
