// plix receive: the stream's header says what arrives, the destination where
// it goes.
#include "archive/archive_extractor.hpp"
#include "archive/archive_manifest.hpp"
#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"
#include "report/events.hpp"
#include "report/interruption.hpp"
#include "report/progress.hpp"
#include "session/kept_transfer.hpp"
#include "session/receive_offer.hpp"
#include "session/session.hpp"
#include "session/session_link.hpp"
#include "session/transfer.hpp"
#include "store/part_file.hpp"
#include "store/receive_output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <functional>

namespace plix::client {
namespace {

using kind = destination::kind;

transferOutcome refusal(exitStatus status, std::string message) { return {status, std::move(message), 0}; }

// Where what arrived was stored, for the done event.
struct storedAs {
    std::optional<std::uint64_t> entries;  // an archive's
    std::string where = "-";  // standard output
};

std::string pathIn(const std::string& dir, const std::string& name) {
    return (dir.ends_with('/') ? dir : dir + "/") + name;
}

// The text, on standard output; made printable there when that is a terminal,
// since it is the peer's.
transferOutcome receiveText(streamReceiver& receiver) {
    std::string text;
    for (std::string_view data = receiver.next(); !data.empty(); data = receiver.next()) text += data;
    transferOutcome outcome = receiver.outcome();
    if (outcome.status != exitStatus::ok) return outcome;
    if (!writeAllTo(STDOUT_FILENO, (::isatty(STDOUT_FILENO) ? printable(text) : text) + "\n"))
        return refusal(exitStatus::localError,
                       texts::fill(texts::writeOutput, texts::standardOutput, sysMessage(errno)));
    return outcome;
}

// Where one file goes: empty when it has nowhere to go (said in outcome).
std::string pathOfFile(const streamHeader& header, const destination& dest, transferOutcome& outcome) {
    if (dest.is != kind::folder) return dest.is == kind::file ? dest.path : "-";
    if (header.kind != contentKind::file) {
        outcome = refusal(exitStatus::localError, texts::unnamedIntoFolder);
        return {};
    }
    if (!isTopLevelName(header.name)) {
        outcome = refusal(exitStatus::archiveRefused, texts::fill(texts::badFileName, shownName(header.name)));
        return {};
    }
    return pathIn(dest.path, header.name);
}

// While a question waits for its answer, the sender is told this side is there.
std::function<void()> probing(streamReceiver& receiver) {
    return [&receiver] { receiver.probe(); };
}

// What the receiver keeps of a file for a restart: its state, named by the
// relay and the destination, and the reconnector whose keys and counter go
// into it.
struct keptFile {
    transferState state;
    reconnector& resume;
};

constexpr const char* pathKey = "path";
constexpr const char* nameKey = "name";
constexpr const char* sizeKey = "size";
constexpr const char* placingKey = "placing";

// How the first run was to name the file, as its state keeps it.
placing keptPlacing(const std::string& kept) {
    if (kept == std::to_string(static_cast<int>(placing::replace))) return placing::replace;
    if (kept == std::to_string(static_cast<int>(placing::freeName))) return placing::freeName;
    return placing::beside;
}

// A regular file of known size stored at a path goes through a part file,
// which a restart goes on with; standard output, a device or a FIFO the user
// named, and a name too long to have the part file's suffixes do not.
bool keptInPart(const streamHeader& header, const std::string& path, outputFile::namedBy who) {
    if (header.kind != contentKind::file || !header.size || isStdio(path)) return false;
    const std::size_t slash = path.rfind('/');
    const std::size_t base = path.size() - (slash == std::string::npos ? 0 : slash + 1);
    if (base + journalOf(partOf("")).size() + partTempSuffixBytes > NAME_MAX) return false;
    struct stat st {};
    return who == outputFile::namedBy::sender || ::stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode);
}

// The stream's bytes into part, synced and journaled as they come.
transferOutcome streamIntoPart(streamReceiver& receiver, partFile& part, progressMeter& meter) {
    meter.setTotal(receiver.header().size);
    meter.setDone(part.offset());
    for (std::string_view data = receiver.next(); !data.empty(); data = receiver.next()) {
        const bool over = receiver.startedOver();
        if (over) meter.setDone(0);
        if ((over && !part.startOver()) || !writeAllTo(part.fd(), data) || !part.reached(receiver.received())) {
            const int err = errno;
            meter.finish();
            return refusal(exitStatus::localError, texts::fill(texts::writeOutput, part.name(), sysMessage(err)));
        }
        meter.advance(data.size());
    }
    meter.finish();
    return receiver.outcome();
}

// The file into part, then renamed into place; the state kept meanwhile.
transferOutcome receiveIntoPart(streamReceiver& receiver, partFile& part, placing how, keptFile& kept, bool keeping,
                                progressMeter& meter, storedAs& stored) {
    transferOutcome outcome = streamIntoPart(receiver, part, meter);
    bool clashed = false;
    std::string error;
    if (interruptingSignal() != 0) outcome = refusal(exitStatus::transferFailed, {});  // nothing is stored
    if (outcome.status == exitStatus::ok && !part.commit(how, error, clashed))
        outcome = refusal(clashed ? exitStatus::nameClash : exitStatus::localError, error);
    if (outcome.status == exitStatus::ok) stored.where = part.path();
    if (keeping) settleState(outcome, kept.state, true);
    if (!keeping && outcome.status != exitStatus::ok) kept.state.forget();
    return outcome;
}

// The first attempt's file: its part file and state are made.
transferOutcome receiveKeptFile(streamReceiver& receiver, const std::string& path, const std::string& name,
                                placing how, keptFile& kept, progressMeter& meter, storedAs& stored) {
    partFile part;
    std::string error;
    if (!part.open(path, transferHex(kept.resume.keys().transfer), name, error))
        return refusal(exitStatus::localError, error);
    kept.state.set(transferState::partKey, part.part());
    kept.state.set(pathKey, path);
    kept.state.set(nameKey, receiver.header().name);
    kept.state.set(sizeKey, std::to_string(receiver.header().size.value_or(0)));
    kept.state.set(placingKey, std::to_string(static_cast<int>(how)));
    const bool keeping = keepTransfer(kept.state, kept.resume.keys());
    if (keeping) keepCounterIn(kept.resume, kept.state);
    meter.setName(printable(receiver.header().name));
    return receiveIntoPart(receiver, part, how, kept, keeping, meter, stored);
}

transferOutcome receiveFile(streamReceiver& receiver, const destination& dest, bool overwrite, bool yes, bool rename,
                            keptFile& kept, progressMeter& meter, storedAs& stored) {
    transferOutcome outcome;
    const std::string path = pathOfFile(receiver.header(), dest, outcome);
    if (path.empty()) return outcome;
    // A file that lands in a folder is named by the sender: it is offered,
    // and the question comes only now.
    if (dest.is == kind::folder) {
        const offer file{{receiver.header().name}, std::nullopt, receiver.header().size};
        if (auto refused = settleOffer(file, dest.path, yes, probing(receiver))) return std::move(*refused);
    }
    if (dest.is == kind::folder && !overwrite && !rename && nameTaken(path)) {
        if (!askToReplace({path}, probing(receiver))) return refusal(exitStatus::nameClash, {});
        overwrite = true;
    }
    outputFile output;
    std::string error;
    const auto who = dest.is == kind::folder ? outputFile::namedBy::sender : outputFile::namedBy::user;
    const placing how = overwrite ? placing::replace : rename ? placing::freeName : placing::beside;
    if (keptInPart(receiver.header(), path, who))
        return receiveKeptFile(receiver, path, who == outputFile::namedBy::sender ? shownName(path) : path, how, kept,
                               meter, stored);
    if (!output.open(path, who, error)) return refusal(exitStatus::localError, error);
    meter.setName(printable(receiver.header().name));
    outcome = receiveStream(receiver, output.fd(), output.name(), meter);
    if (outcome.status != exitStatus::ok || interruptingSignal() != 0) return outcome;
    bool clashed = false;
    if (!output.commit(how, error, clashed))
        return refusal(clashed ? exitStatus::nameClash : exitStatus::localError, error);
    if (!isStdio(path)) stored.where = output.path();
    return outcome;
}

// The manifest that opens an archive, or nothing when the stream fails or
// the manifest is malformed (said in outcome).
std::optional<archiveManifest> receiveManifest(streamReceiver& receiver, transferOutcome& outcome) {
    std::string bytes;
    std::optional<std::size_t> length;
    std::optional<archiveManifest> manifest;
    if (receiver.take(manifestLengthSize, bytes) && (length = manifestLength(bytes)) && receiver.take(*length, bytes))
        manifest = decodeManifest(bytes);
    if (!manifest)
        outcome = receiver.failed() ? receiver.outcome()
                                    : refusal(exitStatus::archiveRefused,
                                              texts::fill(texts::archiveDamaged, texts::malformedManifest));
    return manifest;
}

transferOutcome receiveArchive(streamReceiver& receiver, const destination& dest, bool overwrite,
                               const sessionOptions& options, progressMeter& meter, storedAs& stored) {
    if (dest.is == kind::file) return refusal(exitStatus::localError, texts::archiveIntoFile);
    transferOutcome outcome;
    auto manifest = receiveManifest(receiver, outcome);
    if (!manifest) return outcome;
    stored.entries = manifest->entries;
    if (dest.is == kind::standardOutput) return receiveStream(receiver, STDOUT_FILENO, texts::standardOutput, meter);
    const offer archive{manifest->names, manifest->entries, manifest->totalBytes};
    if (auto refused = settleOffer(archive, dest.path, options.yes, probing(receiver))) return std::move(*refused);
    meter.setTotal(manifest->totalBytes);
    meter.countFiles(std::nullopt);  // the manifest counts entries, not files
    // With --overwrite every name may be replaced; after the question, those it listed.
    std::vector<std::string> replaceable = overwrite ? manifest->names : std::vector<std::string>{};
    archiveExtractor extractor(dest.path, std::move(*manifest),
                               {.restoreOwners = options.sameOwner && ::geteuid() == 0,
                                .progress = showArchiveProgress(meter),
                                .samePermissions = options.samePermissions});
    if (!overwrite && !options.rename) {
        replaceable = extractor.clashes();
        std::vector<std::string> clashing = replaceable;
        if (dest.path != ".")
            for (std::string& name : clashing) name = pathIn(dest.path, name);
        if (!clashing.empty() && !askToReplace(clashing, probing(receiver))) return refusal(exitStatus::nameClash, {});
    }
    const bool extracted = extractor.extract([&] { return receiver.next(); });
    // The archive's reader may stop at its end blocks: the stream's end is yet to be authenticated.
    if (extracted)
        while (!receiver.next().empty()) {
        }
    meter.finish();
    if (receiver.failed() || (extracted && !receiver.complete())) return receiver.outcome();
    if (!extracted)
        return refusal(extractor.failedHere() ? exitStatus::localError : exitStatus::archiveRefused, extractor.error());
    if (interruptingSignal() != 0) return {};  // nothing is stored
    if (!(options.rename && !overwrite ? extractor.commitUnderFreeNames() : extractor.commit(replaceable)))
        return refusal(extractor.failedHere() ? exitStatus::localError : exitStatus::nameClash, extractor.error());
    stored.where = dest.path;
    return {exitStatus::ok,
            texts::fill(texts::receivedArchive, countsText(extractor.counts()),
                        std::to_string(extractor.contentBytes()), shownName(dest.path)),
            extractor.contentBytes()};
}

// Tells how the transfer ended, and the sender too.
exitStatus concludeReceive(streamReceiver& receiver, transferOutcome outcome, const storedAs& stored) {
    if (outcome.status == exitStatus::ok && outcome.message.empty())
        outcome.message = texts::fill(texts::received, std::to_string(outcome.bytes));
    if (outcome.status != exitStatus::interrupted) receiver.sendVerdict(outcome.status == exitStatus::ok);
    if (outcome.status == exitStatus::ok) {
        inform(outcome.message);
        emitDone(outcome.bytes, stored.entries, stored.where);
    } else if (!outcome.message.empty()) {
        say(outcome.message);
    }
    return outcome.status;
}

// The same command again after either end stopped: the kept file goes on at
// the transfer's next derived code, from its journal's offset. Nothing when
// the state holds no keys or no file: the transfer then starts anew.
std::optional<exitStatus> resumeReceive(const sessionOptions& options, transferState& state) {
    auto keys = keptKeys(state);
    const std::string path = state.get(pathKey);
    if (!keys || path.empty()) return std::nullopt;
    inform(texts::fill(texts::resumingKept, state.path()));
    partFile part;
    std::string error;
    const std::string transfer = transferHex(keys->transfer);
    if (!part.open(path, transfer, shownName(path), error)) {
        say(error);
        return exitStatus::localError;
    }
    const streamHeader header{.size = state.number(sizeKey), .kind = contentKind::file, .name = state.get(nameKey)};
    reconnector resume(side::receiver, options.relay, options.deviceId, options.limits, restartLimitMs(options),
                       std::move(*keys));
    keepCounterIn(resume, state);
    keptFile kept{state, resume};
    auto out = resume.resumeReceiving(part.offset());
    if (!out) {
        transferOutcome outcome{exitStatus::interrupted,
                                texts::fill(texts::interrupted, std::to_string(resume.limitMs() / 1000)), 0};
        settleState(outcome, state, true);
        say(outcome.message);
        return outcome.status;
    }
    out->channel->in.continueAt(header, part.offset());
    streamReceiver receiver(out->link, *out->channel);
    receiver.resumeWith(resume);
    progressMeter meter(::isatty(STDERR_FILENO));
    meter.setName(printable(header.name));
    const placing how = options.overwrite ? placing::replace : keptPlacing(state.get(placingKey));
    storedAs stored;
    transferOutcome outcome = receiveIntoPart(receiver, part, how, kept, true, meter, stored);
    if (interruptingSignal() != 0) return endInterrupted(receiver.link(), receiver.channel(), side::receiver);
    return concludeReceive(receiver, std::move(outcome), stored);
}

}  // namespace

exitStatus runReceive(const sessionOptions& options) {
    const destination dest = destinationOf(options.destination);
    const std::string kept =
        dest.is == kind::standardOutput ? "" : statePath(side::receiver, relayKey(options.relay), dest.path);
    transferState state = transferState::load(kept);
    if (!state.empty())
        if (auto resumed = resumeReceive(options, state)) return *resumed;
    bool overwrite = options.overwrite;
    // A file named on the command line is asked about before the relay is dialed.
    if (dest.is == kind::file && !overwrite && !options.rename && wouldReplace(dest.path)) {
        if (!askToReplace({dest.path})) return exitStatus::nameClash;
        overwrite = true;
    }
    pairedSession session =
        pairWithPeer(options.relay, options.deviceId, options.limits, side::receiver, *options.code, options.verify);
    if (session.status != exitStatus::ok) return session.status;
    streamReceiver receiver(session.link, *session.channel);
    reconnector resume(side::receiver, options.relay, options.deviceId, options.limits, options.reconnectLimitMs,
                       std::move(session.resume));
    receiver.resumeWith(resume);
    keptFile keptFile{transferState(kept), resume};
    progressMeter meter(::isatty(STDERR_FILENO));
    transferOutcome outcome;
    storedAs stored;
    if (!receiver.awaitHeader())
        outcome = receiver.outcome();
    else if (receiver.header().kind == contentKind::text)
        outcome = receiveText(receiver);
    else if (receiver.header().kind == contentKind::archive)
        outcome = receiveArchive(receiver, dest, overwrite, options, meter, stored);
    else
        outcome = receiveFile(receiver, dest, overwrite, options.yes, options.rename, keptFile, meter, stored);
    meter.finish();
    if (interruptingSignal() != 0) return endInterrupted(receiver.link(), receiver.channel(), side::receiver);
    return concludeReceive(receiver, std::move(outcome), stored);
}

}  // namespace plix::client
