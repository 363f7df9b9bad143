// plix receive: the stream's header says what arrives, the destination where
// it goes.
#include "archive/archive_extractor.hpp"
#include "archive/archive_manifest.hpp"
#include "archive/extract_journal.hpp"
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
#include "store/staging_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <memory>

namespace plix::client {
namespace {

using kind = destination::kind;

transferOutcome refusal(exitStatus status, std::string message) { return {status, std::move(message), 0}; }

// Where what arrived was stored, for the done event.
struct storedAs {
    std::optional<std::uint64_t> entries;  // an archive's
    std::string where = "-";  // standard output
};

// "out" and "out/" both give "out/a" for the name "a". An empty dir would give "/a", a path at the
// root.
std::string pathIn(const std::string& dir, const std::string& name) {
    return (dir.ends_with('/') ? dir : dir + "/") + name;
}

// The text, on standard output; made printable there when that is a terminal,
// since it is the peer's.
transferOutcome receiveText(streamReceiver& receiver) {
    std::string text;
    for (std::string_view data = receiver.next(); !data.empty(); data = receiver.next()) text += data;
    // next() returns an empty piece at the end and on failure alike, so the outcome is looked at
    // before anything is printed: text from a broken stream is not shown in part.
    transferOutcome outcome = receiver.outcome();
    if (outcome.status != exitStatus::ok) return outcome;
    if (!writeAllTo(STDOUT_FILENO, (::isatty(STDOUT_FILENO) ? printable(text) : text) + "\n"))
        return refusal(exitStatus::localError,
                       texts::fill(texts::writeOutput, texts::standardOutput, sysMessage(errno)));
    return outcome;
}

// Where one file goes: empty when it has nowhere to go (said in outcome).
std::string pathOfFile(const streamHeader& header, const destination& dest, transferOutcome& outcome) {
    // Where the user named a file, that path stands whatever the sender calls it. Standard output
    // is passed on as the path "-".
    if (dest.is != kind::folder) return dest.is == kind::file ? dest.path : "-";
    if (header.kind != contentKind::file) {
        outcome = refusal(exitStatus::localError, texts::unnamedIntoFolder);
        return {};
    }
    // Must come before pathIn: a slash or ".." in a name joined to the folder could lead out of
    // it.
    if (!isTopLevelName(header.name)) {
        outcome = refusal(exitStatus::archiveRefused, texts::fill(texts::badFileName, shownName(header.name)));
        return {};
    }
    return pathIn(dest.path, header.name);
}

// While a question waits for its answer, the sender is told this side is there.
std::function<void()> probing(streamReceiver& receiver) {
    // The function holds a reference, so it must not outlive the receiver; here it is only handed
    // to questions asked while the receiver exists.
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
    streamWriter output(receiver, [&part](std::span<char> bytes, std::uint64_t end) {
        return writeAllTo(part.fd(), {bytes.data(), bytes.size()}) && part.reached(end);
    });
    const auto writeFailed = [&] {
        const int err = errno;
        meter.finish();
        return refusal(exitStatus::localError, texts::fill(texts::writeOutput, part.name(), sysMessage(err)));
    };
    for (std::string_view data = receiver.next(); !data.empty(); data = receiver.next()) {
        const bool over = receiver.startedOver();
        if (over) meter.setDone(0);
        if ((over && !(output.drain() && part.startOver())) || !output.put(data)) return writeFailed();
        meter.advance(data.size());
    }
    if (!output.drain()) return writeFailed();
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
transferOutcome receiveKeptFile(streamReceiver& receiver, const std::string& path, const std::string& name, placing how,
                                keptFile& kept, progressMeter& meter, storedAs& stored) {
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
    // Each step runs only if the one before it held: the fixed-size length field, its decoding,
    // then as many bytes as it says. Any failure leaves manifest empty.
    if (receiver.take(manifestLengthSize, bytes) && (length = manifestLength(bytes)) && receiver.take(*length, bytes))
        manifest = decodeManifest(bytes);
    // failed() tells a broken stream from bytes that arrived but do not decode; only the second is
    // laid to the archive.
    if (!manifest)
        outcome = receiver.failed() ? receiver.outcome()
                                    : refusal(exitStatus::archiveRefused,
                                              texts::fill(texts::archiveDamaged, texts::malformedManifest));
    return manifest;
}

constexpr const char* manifestKey = "manifest";
constexpr const char* journalKey = "journal";
constexpr const char* replaceKey = "replace";
constexpr streamHeader archiveHeader{.size = std::nullopt, .kind = contentKind::archive, .name = {}};

// How an archive's names go into the destination, as the questions of the
// first run settled it: under free names, or replacing those listed.
struct archivePlacing {
    bool freeNames = false;
    std::vector<std::string> replaceable;
};

// Names as a state keeps them: one after another, each ended by a NUL, which
// no name holds.
std::string joinedNames(const std::vector<std::string>& names) {
    std::string joined;
    for (const std::string& name : names) joined += name + '\0';
    return joined;
}

std::vector<std::string> splitNames(const std::string& joined) {
    std::vector<std::string> names;
    for (std::size_t at = 0, end; (end = joined.find('\0', at)) != std::string::npos; at = end + 1)
        names.push_back(joined.substr(at, end - at));
    return names;
}

void keepPlacing(transferState& state, const archivePlacing& how) {
    state.set(placingKey, std::to_string(static_cast<int>(how.freeNames ? placing::freeName : placing::replace)));
    state.setBytes(replaceKey, joinedNames(how.replaceable));
}

archivePlacing keptArchivePlacing(const transferState& state) {
    return {keptPlacing(state.get(placingKey)) == placing::freeName, splitNames(state.bytes(replaceKey))};
}

// What the extractor reads: the stream's bytes, with the journal of what is
// on disk kept in the state at the start and then every checkpointBytes or
// checkpointInterval, whichever comes first, so that a receiver killed at
// any point goes on from its last journal.
class journaledSource {
public:
    // A checkpoint every 8 MiB or second; for a folder of many entries,
    // whose journal grows with them, not before 16 times the journal's size
    // has come since the last, so that rewriting it costs a small share of
    // the stream. The second still bounds what a restart takes again.
    static constexpr std::uint64_t checkpointBytes = 8 << 20;
    static constexpr std::uint64_t journalShare = 16;
    static constexpr std::chrono::seconds checkpointInterval{1};

    journaledSource(streamReceiver& receiver, archiveExtractor& extractor, transferState* state, std::string dest)
        : receiver_(receiver), extractor_(&extractor), state_(state), dest_(std::move(dest)) {}

    std::string_view next() {
        if (startedOver_ || wentBack_) return {};
        const auto now = std::chrono::steady_clock::now();
        if (state_ != nullptr && (!kept_ || since_ >= checkpointBytes + journalBytes_ * journalShare ||
                                  now - last_ >= checkpointInterval)) {
            keep(extractor_->checkpoint());
            kept_ = true;
            since_ = 0;
            last_ = now;
        }
        const std::string_view data = receiver_.next();
        if (receiver_.startedOver()) {
            receiver_.putBack(data);
            startedOver_ = true;
            return {};
        }
        if (const auto to = receiver_.wentBack()) {
            receiver_.putBack(data);
            wentBack_ = to;
            return {};
        }
        since_ += data.size();
        return data;
    }

    // Whether the sender started the stream over, its input having changed:
    // what it sent since is given back to the receiver, and the extraction
    // ended there.
    bool startedOver() const { return startedOver_; }
    // Where the sender went back to (stream offset): the extraction ended
    // there, to go on in extractor from that entry.
    std::optional<std::uint64_t> wentBack() const { return wentBack_; }
    void goesOnIn(archiveExtractor& extractor) {
        extractor_ = &extractor;
        wentBack_.reset();
        kept_ = false;
    }

    // Keeps journal, and the staging folder it names, in the state.
    void keep(const std::string& journal) {
        if (state_ == nullptr || journal.empty()) return;
        std::error_code ec;
        journalBytes_ = journal.size();
        state_->setBytes(journalKey, journal);
        state_->set(transferState::stagingKey, pathIn(std::filesystem::absolute(dest_, ec).lexically_normal().string(),
                                                      extractor_->stagingName()));
        state_->save();
    }

private:
    streamReceiver& receiver_;
    archiveExtractor* extractor_;
    transferState* state_;
    std::string dest_;
    bool kept_ = false;
    bool startedOver_ = false;
    std::optional<std::uint64_t> wentBack_;
    std::uint64_t since_ = 0;
    std::uint64_t journalBytes_ = 0;  // of the last checkpoint
    std::chrono::steady_clock::time_point last_{};
};

extractOptions extractOptionsOf(const sessionOptions& options, progressMeter& meter) {
    return {.restoreOwners = options.sameOwner && ::geteuid() == 0,
            .progress = showArchiveProgress(meter),
            .samePermissions = options.samePermissions};
}

// The sender went back to stream offset to, an entry's header before the
// offset asked for: the extraction so far is suspended and goes on in a fresh
// extractor from there, which removes what that entry and the later ones
// made. Nothing when the extraction cannot go on from there.
std::unique_ptr<archiveExtractor> goBackTo(std::uint64_t to, archiveExtractor& current, journaledSource& source,
                                           const std::string& dest, const extractOptions& options, bool& extracted) {
    const std::string journal = current.suspend();
    source.keep(journal);
    const auto decoded = decodeJournal(journal);
    auto manifest = decoded ? decodeManifest(decoded->manifest) : std::nullopt;
    if (!manifest || to < manifestLengthSize + decoded->manifest.size()) return nullptr;
    auto again = std::make_unique<archiveExtractor>(dest, std::move(*manifest), options);
    source.goesOnIn(*again);
    extracted = again->resume(journal, to - manifestLengthSize - decoded->manifest.size(),
                              [&] { return source.next(); });
    return again;
}

// Runs the extraction (extract() or resume()) to its end, commits what it
// made as how says, and settles the state: kept, with the staging folder, on
// an interruption that the same command resumes; removed on any other
// failure and on a signal, when the extractor removes the staging folder. Nothing when the sender started the stream
// over: what was staged is removed, and the archive is to be taken anew.
std::optional<transferOutcome> extractKept(streamReceiver& receiver, archiveExtractor& first,
                                           const std::function<bool(const archiveSource&)>& run,
                                           const std::string& dest, const archivePlacing& how, keptFile& kept,
                                           bool keeping, progressMeter& meter, storedAs& stored,
                                           const extractOptions& options) {
    journaledSource source(receiver, first, keeping ? &kept.state : nullptr, dest);
    bool extracted = run([&] { return source.next(); });
    std::unique_ptr<archiveExtractor> again;  // since the sender went back
    archiveExtractor* current = &first;
    while (const auto to = source.wentBack()) {
        if (interruptingSignal() != 0) break;
        again = goBackTo(*to, *current, source, dest, options, extracted);
        if (!again) {
            kept.state.remove();
            return refusal(exitStatus::archiveRefused, texts::wentBackTooFar);
        }
        current = again.get();
    }
    archiveExtractor& extractor = *current;
    if (source.startedOver() && interruptingSignal() == 0) {
        extractor.abort();
        return std::nullopt;
    }
    // The archive's reader may stop at its end blocks: the stream's end is yet to be authenticated.
    if (extracted)
        while (!receiver.next().empty()) {
        }
    meter.finish();
    transferOutcome outcome;
    if (receiver.failed() || (extracted && !receiver.complete()))
        outcome = receiver.outcome();
    else if (!extracted)
        outcome =
            refusal(extractor.failedHere() ? exitStatus::localError : exitStatus::archiveRefused, extractor.error());
    // The extractor removes its staging folder itself, through its descriptor.
    if (interruptingSignal() != 0) {
        kept.state.remove();
        return transferOutcome{};  // nothing is stored
    }
    if (outcome.status == exitStatus::interrupted && keeping)
        source.keep(extractor.suspend());  // when that sync fails, the run again refuses the last journal
    if (outcome.status == exitStatus::ok &&
        !(how.freeNames ? extractor.commitUnderFreeNames() : extractor.commit(how.replaceable)))
        outcome = refusal(extractor.failedHere() ? exitStatus::localError : exitStatus::nameClash, extractor.error());
    if (keeping) settleState(outcome, kept.state, false);
    if (outcome.status != exitStatus::ok && outcome.status != exitStatus::interrupted) kept.state.remove();
    if (outcome.status != exitStatus::ok) return outcome;
    stored.where = dest;
    return transferOutcome{exitStatus::ok,
                           texts::fill(texts::receivedArchive, countsText(extractor.counts()),
                                       std::to_string(extractor.contentBytes()), shownName(dest)),
                           extractor.contentBytes()};
}

// An archive from its manifest on. The questions are asked unless answered
// is the placing a first run settled for the same names.
transferOutcome receiveArchive(streamReceiver& receiver, const destination& dest, bool overwrite,
                               const sessionOptions& options, keptFile& kept, progressMeter& meter, storedAs& stored,
                               const std::optional<archivePlacing>& answered = std::nullopt) {
    if (dest.is == kind::file) return refusal(exitStatus::localError, texts::archiveIntoFile);
    transferOutcome outcome;
    auto manifest = receiveManifest(receiver, outcome);
    if (!manifest) return outcome;
    stored.entries = manifest->entries;
    if (dest.is == kind::standardOutput) return receiveStream(receiver, STDOUT_FILENO, texts::standardOutput, meter);
    const auto keptManifest = answered ? decodeManifest(kept.state.bytes(manifestKey)) : std::nullopt;
    const bool asked = keptManifest && keptManifest->names == manifest->names;
    const offer archive{manifest->names, manifest->entries, manifest->totalBytes};
    if (!asked)
        if (auto refused = settleOffer(archive, dest.path, options.yes, probing(receiver))) return std::move(*refused);
    meter.setTotal(manifest->totalBytes);
    meter.countFiles(std::nullopt);  // the manifest counts entries, not files
    const std::string manifestBytes = encodeManifest(*manifest);
    // With --overwrite every name may be replaced; after the question, those it listed.
    archivePlacing how{options.rename && !overwrite, overwrite ? manifest->names : std::vector<std::string>{}};
    archiveExtractor extractor(dest.path, std::move(*manifest), extractOptionsOf(options, meter));
    if (asked) {
        how = *answered;
    } else if (!overwrite && !options.rename) {
        how.replaceable = extractor.clashes();
        std::vector<std::string> clashing = how.replaceable;
        if (dest.path != ".")
            for (std::string& name : clashing) name = pathIn(dest.path, name);
        if (!clashing.empty() && !askToReplace(clashing, probing(receiver))) return refusal(exitStatus::nameClash, {});
    }
    kept.state.setBytes(manifestKey, manifestBytes);
    kept.state.set(journalKey, "");
    kept.state.set(transferState::stagingKey, "");
    keepPlacing(kept.state, how);
    const bool keeping = keepTransfer(kept.state, kept.resume.keys());
    if (keeping) keepCounterIn(kept.resume, kept.state);
    auto extracted = extractKept(
        receiver, extractor, [&](const archiveSource& source) { return extractor.extract(source); }, dest.path, how,
        kept, keeping, meter, stored, extractOptionsOf(options, meter));
    if (extracted) return std::move(*extracted);
    return receiveArchive(receiver, dest, false, options, kept, meter, stored, how);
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

// No later attempt met the sender within the limit: the state is kept for
// the next run.
exitStatus notResumedInTime(const reconnector& resume, const transferState& state) {
    transferOutcome outcome = notResumed(resume, 0);
    settleState(outcome, state, true);
    say(outcome.message);
    return outcome.status;
}

// What a kept transfer does once a later attempt has met the sender: stores
// what comes, in meter and stored.
using resumedReceive = std::function<transferOutcome(streamReceiver&, keptFile&, progressMeter&, storedAs&)>;

// A kept transfer at its next derived code, the stream asked for from offset
// under header; then pass, and how it ended told.
exitStatus resumeKept(const sessionOptions& options, transferState& state, resumeKeys keys, const streamHeader& header,
                      std::uint64_t offset, const resumedReceive& pass) {
    reconnector resume(side::receiver, options.relay, options.deviceId, options.limits, restartLimitMs(options),
                       std::move(keys));
    keepCounterIn(resume, state);
    keptFile kept{state, resume};
    auto out = resume.resumeReceiving(offset);
    if (!out) return notResumedInTime(resume, state);
    out->channel->in.continueAt(header, offset);
    streamReceiver receiver(out->link, *out->channel);
    receiver.resumeWith(resume);
    progressMeter meter(::isatty(STDERR_FILENO));
    storedAs stored;
    transferOutcome outcome = pass(receiver, kept, meter, stored);
    meter.finish();
    if (interruptingSignal() != 0) return endInterrupted(receiver.link(), receiver.channel(), side::receiver);
    return concludeReceive(receiver, std::move(outcome), stored);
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
    const placing how = options.overwrite ? placing::replace : keptPlacing(state.get(placingKey));
    return resumeKept(options, state, std::move(*keys), header, part.offset(),
                      [&](streamReceiver& receiver, keptFile& kept, progressMeter& meter, storedAs& stored) {
                          meter.setName(printable(header.name));
                          return receiveIntoPart(receiver, part, how, kept, true, meter, stored);
                      });
}

// The same command again for an archive: its staging folder goes on from the
// journal's durable offset, with the questions the first run answered. When
// the sender's input changed, the archive starts over: what was staged is
// removed and the new manifest is taken as a first run takes it, without
// asking again when it announces the same names.
std::optional<exitStatus> resumeReceiveArchive(const sessionOptions& options, const destination& dest,
                                               transferState& state) {
    auto keys = keptKeys(state);
    const std::string manifestBytes = state.bytes(manifestKey);
    auto manifest = decodeManifest(manifestBytes);
    if (!keys || !manifest) return std::nullopt;
    inform(texts::fill(texts::resumingKept, state.path()));
    const std::string journal = state.bytes(journalKey);
    const auto decoded = decodeJournal(journal);
    const std::uint64_t from = decoded ? decoded->durableOffset() : 0;
    const std::uint64_t streamAt = decoded ? manifestLengthSize + manifestBytes.size() + from : 0;
    auto pass = [&](streamReceiver& receiver, keptFile& kept, progressMeter& meter,
                    storedAs& stored) -> transferOutcome {
        stored.entries = manifest->entries;
        if (!decoded) {  // killed before its first journal, or the journal damaged
            if (const std::string staged = state.get(transferState::stagingKey); !staged.empty())
                removeTree(staged.c_str());
            return receiveArchive(receiver, dest, false, options, kept, meter, stored, keptArchivePlacing(state));
        }
        meter.setTotal(manifest->totalBytes);
        meter.countFiles(std::nullopt);
        archiveExtractor extractor(dest.path, std::move(*manifest), extractOptionsOf(options, meter));
        auto extracted = extractKept(
            receiver, extractor, [&](const archiveSource& source) { return extractor.resume(journal, from, source); },
            dest.path, keptArchivePlacing(state), kept, true, meter, stored, extractOptionsOf(options, meter));
        return extracted ? std::move(*extracted)
                         : receiveArchive(receiver, dest, false, options, kept, meter, stored, keptArchivePlacing(state));
    };
    return resumeKept(options, state, std::move(*keys), archiveHeader, streamAt, pass);
}

}  // namespace

exitStatus runReceive(const sessionOptions& options) {
    const destination dest = destinationOf(options.destination);
    const std::string kept =
        dest.is == kind::standardOutput ? "" : statePath(side::receiver, relayKey(options.relay), dest.path);
    transferState state = transferState::load(kept);
    if (!state.empty())
        if (auto resumed = state.get(manifestKey).empty() ? resumeReceive(options, state)
                                                          : resumeReceiveArchive(options, dest, state))
            return *resumed;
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
        outcome = receiveArchive(receiver, dest, overwrite, options, keptFile, meter, stored);
    else
        outcome = receiveFile(receiver, dest, overwrite, options.yes, options.rename, keptFile, meter, stored);
    meter.finish();
    if (interruptingSignal() != 0) return endInterrupted(receiver.link(), receiver.channel(), side::receiver);
    return concludeReceive(receiver, std::move(outcome), stored);
}

}  // namespace plix::client
