// Events for programs: with --json (on standard error, in place of the human
// text) or --events-fd N (beside it), one JSON object per line for each
// moment of a run. Every object has "event", its kind, and "time", when it
// was written (UTC, as 2027-01-05T00:01:02.345Z). Strings are JSON strings
// of what they stand for; a byte that begins no valid UTF-8 sequence, as a
// peer may send in a device id or a name, is written as \ufffd, so that the
// line is always valid JSON in UTF-8.
//
//   code          "code": the code drawn for the sender
//   paired        "device": the peer's device id, once the keys are agreed;
//                 "verification": the string to compare, when one is shown
//   verification  "verification": a string shown after the paired event
//   offer         "names": the top-level names offered, "entries": files,
//                 folders and links (null for one file), "bytes": the
//                 content bytes announced (null when not known)
//   progress      "bytes" moved, "total" (null when not known), "rate" in
//                 bytes a second and "eta" in seconds (null when not known),
//                 counted from the first byte; "name" of the file moving,
//                 when known; at most 5 a second
//   reconnecting  "attempt": the attempt to reach the peer again, from 1
//   done          "bytes" of content, "entries" (null for a stream, a file
//                 or a text), "stored": where (null for the sender, "-" for
//                 standard output)
//   error         "status": the exit status's name, "number": its number,
//                 "message": what the human text says
#pragma once

#include "report/exit_status.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plix::client {

// Starts the events on fd, once; with humanTextOff (--json on standard
// error) say(), inform(), the questions and the progress bar write nothing.
void writeEventsTo(int fd, bool humanTextOff);
bool eventsOn();
bool humanTextOff();

// The name of a status in the error event: "transferFailed".
const char* statusName(exitStatus status);

void emitCode(std::string_view code);
// The paired event comes once the keys are agreed, with the device the
// relay named at pairing.
void notePeerDevice(std::string_view device);
void emitPaired();
void emitVerification(std::string_view shown);
void emitOffer(const std::vector<std::string>& names, std::optional<std::uint64_t> entries,
               std::optional<std::uint64_t> bytes);
// Written when a fifth of a second has passed since the last one, or when last.
void emitProgress(std::uint64_t done, std::optional<std::uint64_t> total, double seconds, std::string_view name,
                  bool last = false);
void emitReconnecting(unsigned attempt);
void emitDone(std::uint64_t bytes, std::optional<std::uint64_t> entries, std::optional<std::string> stored);
// The last message said, which the error event carries.
void noteMessage(std::string_view line);
void emitError(exitStatus status);

}  // namespace plix::client
