// Every text plix writes. Formats take their arguments through fill(), where
// every "%s" is replaced by the next argument in turn.
#pragma once

#include "messages/fmt.hpp"

#include <string>
#include <string_view>

namespace plix::client::texts {

inline constexpr const char* defaultRelay = "localhost:11883";
inline constexpr const char* description = "Sends a stream to another device through a plix relay.";
inline constexpr const char* sendDescription =
    "Send FILE, or standard input when FILE is - or absent. Without CODE a random code is drawn.";
inline constexpr const char* receiveDescription = "Receive into FILE, or standard output when FILE is - or absent.";
// The brackets keep the colons inside an IPv6 address apart from the one before the port, as in
// [::1]:11883.
inline constexpr const char* relayHelp = "relay address, HOST:PORT or [IPv6]:PORT";
inline constexpr const char* deviceIdHelp = "this device's id, shown to the peer (default: the host name)";
// By this rule a lone 123456 is the code, while a lone notes.txt is the file to send.
inline constexpr const char* sendCodeHelp = "the pairing code, six digits; a lone argument of another form is FILE";
inline constexpr const char* sendFileHelp = "the file to send, - for standard input (the default)";
inline constexpr const char* receiveCodeHelp = "the pairing code the sender printed or was given";
inline constexpr const char* receiveFileHelp = "where to store the stream, - for standard output (the default)";

// Usage errors.
inline constexpr const char* badCode = "CODE must be six digits: %s";
inline constexpr const char* badRelay = "--relay must be HOST:PORT or [IPv6]:PORT: %s";
// The argument is the limit in bytes, not the id that broke it.
inline constexpr const char* deviceIdTooLong = "--device-id is longer than %s bytes";

// Progress of a session, on standard error.
inline constexpr const char* codeDrawn = "plix: code %s";
// The quotes show where the peer's id begins and ends within the line.
inline constexpr const char* paired = "plix: paired with \"%s\"";
// Holds true once ackByte has come back; that the last write succeeded does not show that the peer
// stored anything.
inline constexpr const char* sent = "plix: sent %s bytes, acknowledged by the receiver";
// Fits a stream whose decoder reached state::complete, since the digest is compared just before
// that.
inline constexpr const char* received = "plix: received %s bytes, SHA-256 verified";

// Failures, on standard error.
inline constexpr const char* noRandom = "plix: cannot draw a random code: %s";
// Takes the name first and the cause second. Swapped arguments would still compile, as both are
// plain text.
inline constexpr const char* openInput = "plix: cannot open %s: %s";
inline constexpr const char* readInput = "plix: cannot read %s: %s";
inline constexpr const char* createOutput = "plix: cannot create %s: %s";
inline constexpr const char* writeOutput = "plix: cannot write %s: %s";
inline constexpr const char* resolveFailed = "plix: cannot resolve %s: %s";
inline constexpr const char* connectFailed = "plix: cannot connect to %s: %s";
inline constexpr const char* relaySaid = "plix: relay: %s";
inline constexpr const char* relayClosed = "plix: the relay closed the connection before pairing";
inline constexpr const char* relayLost = "plix: lost the connection to the relay: %s";
inline constexpr const char* badNotice = "plix: unexpected reply from the relay";
// Takes one of the causes below. A cause with a placeholder of its own is filled first:
// connectionLost with "Broken pipe" gives "plix: transfer failed: connection lost: Broken pipe".
inline constexpr const char* transferFailed = "plix: transfer failed: %s";
inline constexpr const char* inputChanged = "plix: %s changed size while it was sent";
inline constexpr const char* internalError = "plix: internal error: %s";

// Causes of a failed transfer (after "transfer failed: ").
inline constexpr const char* badHeader = "not a plix stream";
// The number is written out here, so it must change together with maxChunk in framing.hpp.
inline constexpr const char* chunkTooLong = "chunk longer than 65536 bytes";
inline constexpr const char* checksumMismatch = "SHA-256 mismatch";
// Covers both directions: a chunk that would pass the announced size, found at its length, and a
// stream that ends short of it, found after the digest matched.
inline constexpr const char* sizeMismatch = "stream size differs from the announced size";
// Set by frameDecoder::inputEnded when the input stops in any state but complete or corrupt.
inline constexpr const char* truncated = "the stream ended early";
inline constexpr const char* connectionLost = "connection lost: %s";
inline constexpr const char* peerClosed = "the peer closed the connection";
inline constexpr const char* nacked = "the receiver reported a failed transfer";
// Means a byte other than ackByte and nackByte; probeByte is no verdict and is skipped while
// waiting.
inline constexpr const char* badAck = "unexpected acknowledgement byte";

// Causes of a failed sealed transfer (after "transfer failed: ").
inline constexpr const char* frameLength = "frame length out of bounds";
// A failed authentication check does not tell which of these happened, so the text names them all.
inline constexpr const char* frameForged =
    "a frame failed authentication: altered, out of order, replayed or from another session";
inline constexpr const char* frameMalformed = "malformed frame";
inline constexpr const char* frameMisdirected = "a frame of a kind this side does not receive";
inline constexpr const char* noHeader = "a frame before the stream's header";
inline constexpr const char* secondHeader = "a second stream header";
inline constexpr const char* frameAfterEnd = "a frame after the end of the stream";
inline constexpr const char* framesExhausted = "more frames than the counter allows";

// Folders and several files (the archive).
inline constexpr const char* noTopLevelName = "plix: %s has no name to send it under";
// Takes the two paths, then the name they share: a/x and b/x would both be sent as x.
inline constexpr const char* sameTopLevelName = "plix: %s and %s would both be sent as %s";
inline constexpr const char* skippedSpecial = "plix: skipping %s: not a file, folder or symbolic link";
inline constexpr const char* archiveFailed = "plix: cannot write the archive: %s";
// Takes the entry's name, then one of the reasons below; longName needs its limit filled in before
// it is passed on.
inline constexpr const char* archiveRefused = "plix: refused %s in the archive: %s";
inline constexpr const char* archiveDamaged = "plix: the archive is damaged: %s";
// Takes one of the differences listed further down, with its counts already filled in.
inline constexpr const char* archiveUnlike = "plix: the archive does not match its announced contents: %s";
inline constexpr const char* nameExists = "plix: %s exists already";
inline constexpr const char* commitFailed = "plix: cannot move %s into place: %s";
// Why an archive's entry is refused (after "refused NAME in the archive: ").
inline constexpr const char* absoluteName = "an absolute path";
// A .. component could lead out of the folder that is being received into.
inline constexpr const char* dotDotName = "a . or .. component";
inline constexpr const char* emptyName = "an empty name";
inline constexpr const char* longName = "a name longer than %s bytes";
inline constexpr const char* specialEntry = "a device file, FIFO or socket";
// A hard link shares the content of its target, so the target has to be a file that came with the
// archive, not one already on the receiver's disk.
inline constexpr const char* strayLink = "a hard link to a name that is no file of the archive";
inline constexpr const char* unannouncedName = "a name that was not announced";
// How the archive differs from its announced contents.
inline constexpr const char* entryCountDiffers = "%s entries announced, %s received";
// The announced count comes first; swapped counts would still read well but state the reverse.
inline constexpr const char* byteCountDiffers = "%s content bytes announced, %s received";
inline constexpr const char* missingName = "a top-level name that was announced is missing";
inline constexpr const char* malformedManifest = "malformed list of names";

// Stands where a file name would, as in "plix: cannot read standard input: ...", because a stream
// has no path to show.
inline constexpr const char* standardInput = "standard input";
inline constexpr const char* standardOutput = "standard output";

// The relay's own format rules.
template <class... Args>
std::string fill(std::string_view format, const Args&... args) {
    // The format is an ordinary run-time string, so the compiler does not compare its placeholders
    // with the arguments; whoever edits a text must check its callers too. With sent and "42" the
    // result is "plix: sent 42 bytes, acknowledged by the receiver".
    return plix::fmt(format, args...);
}

}  // namespace plix::client::texts
