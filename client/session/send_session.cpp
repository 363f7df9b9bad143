// plix send: what to send, then the stream of it.
#include "archive/archive_manifest.hpp"
#include "archive/archive_plan.hpp"
#include "archive/archive_writer.hpp"
#include "archive/plan_fingerprints.hpp"
#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"
#include "report/events.hpp"
#include "report/interruption.hpp"
#include "report/progress.hpp"
#include "session/kept_transfer.hpp"
#include "session/session.hpp"
#include "session/session_link.hpp"
#include "session/transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>

namespace plix::client {
namespace {

// One file or standard input, sent as it is: a regular file under its name.
class inputFile {
public:
    ~inputFile() {
        if (fd_ > STDERR_FILENO) ::close(fd_);
    }

    bool open(const std::string& path, std::string& error) {
        name_ = isStdio(path) ? texts::standardInput : path;
        fd_ = isStdio(path) ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        int err = fd_ < 0 ? errno : ::fstat(fd_, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
        if (err != 0) {
            error = texts::fill(texts::openInput, name_, sysMessage(err));
            return false;
        }
        // What is left from where the file stands: standard input may have
        // been read in part already. A file that cannot tell where it stands
        // goes as a stream of unknown length.
        const off_t at = S_ISREG(st.st_mode) ? ::lseek(fd_, 0, SEEK_CUR) : -1;
        if (at >= 0) header_.size = static_cast<std::uint64_t>(st.st_size > at ? st.st_size - at : 0);
        if (S_ISREG(st.st_mode) && !isStdio(path)) {
            header_.kind = contentKind::file;
            header_.name = topLevelName(path);
        }
        return true;
    }

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    const streamHeader& header() const { return header_; }

private:
    int fd_ = -1;
    std::string name_;
    streamHeader header_;
};

// Whether paths are sent as an archive: several of them, or a folder. A
// single path of any other kind is opened and sent as it is, as are a FIFO
// or a device named alone.
bool sentAsArchive(const std::vector<std::string>& paths) {
    if (paths.size() != 1) return paths.size() > 1;
    struct stat st {};
    return !isStdio(paths[0]) && ::stat(paths[0].c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The manifest and the archive from offset on, then the end and the verdict.
// The archive's offsets count from its first byte, after the manifest; the
// writer reads nothing of the files before the one it starts in.
transferOutcome sendArchiveFrom(streamSender& sender, const archivePlan& plan, const std::string& manifest,
                                std::uint64_t offset, progressMeter& meter) {
    const std::uint64_t inManifest = std::min<std::uint64_t>(offset, manifest.size());
    if (inManifest < manifest.size() && !sender.put(std::string_view(manifest).substr(inManifest)))
        return sender.writeFailed(errno, 0);
    auto out = writeArchive(
        plan, [&](std::string_view piece) { return sender.put(piece); }, showArchiveProgress(meter),
        offset - inManifest);
    const int err = errno;
    switch (out.failed) {
    case archiveWriteOutcome::fault::none: break;
    case archiveWriteOutcome::fault::input: return {exitStatus::localError, out.error, plan.totalBytes};
    case archiveWriteOutcome::fault::sink: return sender.writeFailed(err, plan.totalBytes);
    }
    return sender.finish(plan.totalBytes);
}

// The files whose bytes the progress line counts one by one.
std::uint64_t filesWithBytes(const archivePlan& plan) {
    return static_cast<std::uint64_t>(std::count_if(plan.entries.begin(), plan.entries.end(), [](const planEntry& e) {
        return e.kind == entryKind::file && e.size > 0;
    }));
}

// The manifest as the stream carries it, after its length.
std::string manifestSent(const archivePlan& plan) { return lengthPrefixed(encodeManifest(manifestOf(plan))); }

constexpr streamHeader archiveHeader{.size = std::nullopt, .kind = contentKind::archive, .name = {}};

// An archive, from the offset sealed so far, goes on after a connection that
// broke: the writer makes the same stream again from the offset the receiver
// wants.
transferOutcome sendArchiveGoingOn(streamSender& sender, const archivePlan& plan, const std::string& manifest,
                                   progressMeter& meter) {
    meter.setTotal(plan.totalBytes);
    meter.countFiles(filesWithBytes(plan));
    return sender.goingOn(meter, [&](std::uint64_t offset) {
        meter.setDone(0);  // the writer counts what it skips as sent
        return sendArchiveFrom(sender, plan, manifest, offset, meter);
    });
}

transferOutcome sendArchive(streamSender& sender, const archivePlan& plan, const std::string& manifest,
                            progressMeter& meter) {
    if (!sender.begin(archiveHeader)) return sender.writeFailed(errno, 0);
    return sendArchiveGoingOn(sender, plan, manifest, meter);
}

transferOutcome sendText(streamSender& sender, const std::string& text) {
    if (!sender.begin({.size = text.size(), .kind = contentKind::text, .name = {}}) || !sender.put(text))
        return sender.writeFailed(errno, 0);
    return sender.finish(text.size());
}

// The input's size, modification time and identity, as a state keeps them.
std::string identityOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return std::to_string(st.st_size) + ' ' + std::to_string(st.st_mtim.tv_sec) + '.' +
           std::to_string(st.st_mtim.tv_nsec) + ' ' + std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino);
}

constexpr const char* inputKey = "input";
constexpr const char* fingerprintsKey = "fingerprints";
constexpr const char* manifestKey = "manifest";

// Several paths name one state: each of them absolute, one a line.
std::string pathsKey(const std::vector<std::string>& paths) {
    if (paths.size() == 1) return paths[0];
    std::string key;
    std::error_code ec;
    for (const std::string& path : paths) key += std::filesystem::absolute(path, ec).lexically_normal().string() + '\n';
    return key;
}

// The state of sending input again with the same command, for a regular
// file or an archive.
transferState sendersState(const sessionOptions& options, const inputFile& input, bool archive) {
    if (!archive && input.header().kind != contentKind::file) return {};
    return transferState(statePath(side::sender, relayKey(options.relay), pathsKey(options.paths)));
}

// What an archive's state keeps of what is sent: the manifest's digest and
// each entry's fingerprint.
void keepArchive(transferState& kept, const archivePlan& plan, const std::string& manifest) {
    kept.setBytes(manifestKey, digestOf(manifest));
    kept.setBytes(fingerprintsKey, fingerprintsOf(plan));
}

// Where the stream of plan goes on for a receiver that has it up to offset:
// there when no entry that begins before it changed, else at the first
// changed entry's header; nothing when the manifest changed too and the
// stream starts over.
std::optional<std::uint64_t> goesOnFrom(const archivePlan& plan, const std::string& manifest,
                                        const transferState& kept, std::uint64_t offset) {
    if (kept.bytes(manifestKey) != digestOf(manifest)) return std::nullopt;
    const std::size_t changed = firstChangedEntry(plan, kept.bytes(fingerprintsKey));
    if (changed == plan.entries.size()) return offset;
    const archiveOffsetOutcome at = archiveOffsetOf(plan, changed);
    if (at.fault.failed != archiveWriteOutcome::fault::none) return std::nullopt;
    return std::min(offset, manifest.size() + at.offset);
}

// How the transfer ended; entries: an archive's.
void tellSent(const transferOutcome& outcome, std::optional<std::uint64_t> entries, const std::string& counts) {
    if (outcome.status != exitStatus::ok) {
        say(outcome.message);
        return;
    }
    if (entries)
        inform(texts::fill(texts::sentArchive, counts, std::to_string(outcome.bytes)));
    else
        inform(texts::fill(texts::sent, std::to_string(outcome.bytes)));
    emitDone(outcome.bytes, entries, std::nullopt);
}

// What a kept transfer sends once a later attempt is keyed: the stream from
// the receiver's offset, to the verdict.
using resumedPass = std::function<transferOutcome(streamSender&, std::uint64_t offset, progressMeter&)>;

// The same command again after either end stopped: the kept transfer goes on
// at its next derived code, the receiver's offset capped at sent. Nothing
// when the state holds no keys: the transfer then starts anew. entries and
// counts: an archive's, for the line that ends it.
std::optional<exitStatus> resumeKept(const sessionOptions& options, transferState& kept, std::uint64_t sent,
                                     const resumedPass& pass, std::optional<std::uint64_t> entries,
                                     const std::string& counts) {
    auto keys = keptKeys(kept);
    if (!keys) return std::nullopt;
    inform(texts::fill(texts::resumingKept, kept.path()));
    reconnector resume(side::sender, options.relay, options.deviceId, options.limits, restartLimitMs(options),
                       std::move(*keys));
    keepCounterIn(resume, kept);
    auto out = resume.resumeSending(sent);
    transferOutcome outcome;
    if (!out) {
        outcome = notResumed(resume, 0);
    } else {
        pairedSession session;
        session.link = std::move(out->link);
        session.channel = std::move(out->channel);
        streamSender sender(session.link, *session.channel, options.limits.verdictMs);
        sender.resumeWith(resume);
        progressMeter meter(::isatty(STDERR_FILENO));
        outcome = pass(sender, out->offset, meter);
        meter.finish();
        if (interruptingSignal() != 0) {
            kept.forget();
            return endInterrupted(sender.link(), sender.channel(), side::sender);
        }
    }
    settleState(outcome, kept, true);
    tellSent(outcome, entries, counts);
    return outcome.status;
}

// A file goes on from where the receiver's file stands, or from the start if
// the input has changed since.
std::optional<exitStatus> resumeSend(const sessionOptions& options, const inputFile& input, transferState& kept) {
    const std::string identity = identityOf(input.fd());
    const bool changed = kept.get(inputKey) != identity;
    const std::uint64_t size = input.header().size.value_or(0);
    auto pass = [&](streamSender& sender, std::uint64_t offset, progressMeter& meter) -> transferOutcome {
        std::uint64_t from = std::min(offset, size);
        if (changed) {
            say(texts::fill(texts::inputChangedSince, input.name()));
            kept.set(inputKey, identity);
            kept.save();
            from = 0;
        }
        meter.setName(printable(input.header().name));
        meter.setTotal(input.header().size);
        meter.setDone(from);
        if (changed && !sender.startOver(input.header())) return sender.writeFailed(errno, 0);
        if (::lseek(input.fd(), static_cast<off_t>(from), SEEK_SET) < 0)
            return {exitStatus::localError, texts::fill(texts::readInput, input.name(), sysMessage(errno)), 0};
        return sendGoingOn(sender, input.fd(), 0, input.name(), input.header(), meter);
    };
    return resumeKept(options, kept, changed ? ~std::uint64_t(0) : size, pass, std::nullopt, {});
}

// An archive goes on from the receiver's offset when nothing before it has
// changed, from the first changed entry when the manifest is the same, and
// otherwise starts over, under its new manifest, so that old and new bytes
// are never spliced.
std::optional<exitStatus> resumeSendArchive(const sessionOptions& options, const archivePlan& plan,
                                            transferState& kept) {
    const std::string manifest = manifestSent(plan);
    auto pass = [&](streamSender& sender, std::uint64_t offset, progressMeter& meter) -> transferOutcome {
        const auto from = goesOnFrom(plan, manifest, kept, offset);
        keepArchive(kept, plan, manifest);
        kept.save();
        if (!from) {
            say(texts::fill(texts::inputChangedSince, options.paths[0]));
            if (!sender.startOver(archiveHeader)) return sender.writeFailed(errno, 0);
        } else if (*from < offset) {
            say(texts::fill(texts::inputChangedGoingBack, options.paths[0]));
            if (!sender.goBack(*from)) return sender.writeFailed(errno, 0);
        }
        return sendArchiveGoingOn(sender, plan, manifest, meter);
    };
    return resumeKept(options, kept, ~std::uint64_t(0), pass, plan.entries.size(), countsText(plan.counts()));
}

}  // namespace

exitStatus runSend(const sessionOptions& options) {
    // What is sent is known before the relay is dialed, so that what cannot
    // be read is told at once.
    inputFile input;
    planOutcome planned;
    const bool archive = !options.text && sentAsArchive(options.paths);
    if (archive) {
        planned = planArchive(options.paths);
        for (const std::string& warning : planned.plan.skipped) say(warning);
        if (planned.error.empty() && planned.plan.topLevelNames.empty()) planned.error = texts::nothingToSend;
        if (!planned.error.empty()) {
            say(planned.error);
            return exitStatus::localError;
        }
    } else if (!options.text) {
        std::string error;
        if (!input.open(options.paths.empty() ? "" : options.paths[0], error)) {
            say(error);
            return exitStatus::localError;
        }
    }

    transferState kept = options.text ? transferState() : sendersState(options, input, archive);
    if (!kept.path().empty()) {
        kept = transferState::load(kept.path());
        if (!kept.empty())
            if (auto resumed =
                    archive ? resumeSendArchive(options, planned.plan, kept) : resumeSend(options, input, kept))
                return *resumed;
        kept = sendersState(options, input, archive);
    }

    pairedSession session =
        options.code
            ? pairWithPeer(options.relay, options.deviceId, options.limits, side::sender, *options.code, options.verify)
            : pairWithDrawnCode(options.relay, options.deviceId, options.limits, options.drawCode, options.verify);
    if (session.status != exitStatus::ok) return session.status;
    const std::string manifest = archive ? manifestSent(planned.plan) : std::string();
    if (archive)
        keepArchive(kept, planned.plan, manifest);
    else
        kept.set(inputKey, identityOf(input.fd()));
    const bool keeping = keepTransfer(kept, session.resume);
    streamSender sender(session.link, *session.channel, options.limits.verdictMs);
    reconnector resume(side::sender, options.relay, options.deviceId, options.limits, options.reconnectLimitMs,
                       std::move(session.resume));
    if (keeping) keepCounterIn(resume, kept);
    if (!options.text) sender.resumeWith(resume);
    progressMeter meter(::isatty(STDERR_FILENO));
    transferOutcome outcome;
    if (options.text) {
        outcome = sendText(sender, *options.text);
    } else if (archive) {
        outcome = sendArchive(sender, planned.plan, manifest, meter);
    } else {
        meter.setName(printable(input.header().name));
        outcome = sendStream(sender, input.fd(), input.name(), input.header(), meter);
    }
    meter.finish();
    if (interruptingSignal() != 0) {
        if (keeping) kept.forget();
        return endInterrupted(sender.link(), sender.channel(), side::sender);
    }
    if (keeping) settleState(outcome, kept, true);
    tellSent(outcome, archive ? std::optional<std::uint64_t>(planned.plan.entries.size()) : std::nullopt,
             archive ? countsText(planned.plan.counts()) : std::string());
    return outcome.status;
}

}  // namespace plix::client
