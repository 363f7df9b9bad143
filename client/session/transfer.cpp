#include "session/transfer.hpp"

#include "messages/sys_message.hpp"
#include "report/client_texts.hpp"
#include "report/interruption.hpp"
#include "session/reconnect.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace plix::client {
namespace {

constexpr std::size_t receiveBufferSize = 1 << 20;
constexpr std::size_t framesPerWrite = 16;  // the sender writes up to 1 MiB at a time
constexpr std::size_t sendBufferSize = framesPerWrite * maxSealedFrame;
constexpr auto drainLimit = std::chrono::milliseconds(5000);
// An interrupted side waits less for the relay to pass its cancel on.
constexpr auto cancelDrainLimit = std::chrono::milliseconds(500);

using clock = std::chrono::steady_clock;

transferOutcome transferError(std::string_view cause, std::uint64_t bytes) {
    return {exitStatus::transferFailed, texts::fill(texts::transferFailed, cause), bytes};
}

std::string seconds(int ms) { return std::to_string((ms + 999) / 1000); }

// The peer sent the cancel, which its fault names.
transferOutcome cancelledByPeer(const sealedDecoder& in, std::uint64_t bytes) {
    return {exitStatus::peerCancelled, texts::fill(texts::peerCancelledIt, in.fault()), bytes};
}

// The link failed with err; linkTimedOut: its idle limit passed.
transferOutcome lost(const relayLink& link, int err, std::uint64_t bytes) {
    transferOutcome out = err == linkTimedOut
                              ? transferError(texts::fill(texts::peerSilent, seconds(link.idleLimit())), bytes)
                              : transferError(texts::fill(texts::connectionLost, sysMessage(err)), bytes);
    out.linkLost = err != interruptedErr;  // a signal ends the transfer: nothing to resume
    return out;
}

transferOutcome closedEarly(std::uint64_t bytes) {
    transferOutcome out = transferError(texts::peerClosed, bytes);
    out.linkLost = true;
    return out;
}

// Reads into the data parts of consecutive frames, leaving room for their
// length, kind and tag. Since a full frame is maxSealedFrame bytes, the
// frames lie end to end once sealed.
ssize_t readIntoFrames(int fd, char* frames) {
    iovec parts[framesPerWrite];
    for (std::size_t k = 0; k < framesPerWrite; ++k)
        parts[k] = {frames + k * maxSealedFrame + sealedPrefixSize, maxSealedChunk};
    for (;;) {
        ssize_t n = ::readv(fd, parts, static_cast<int>(framesPerWrite));
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Reads from the link, sending a probe whenever the peer has been silent for
// probeIntervalMs: if the peer has gone, the probe ends the relay, and the
// read then sees the end of the stream. Gives up with linkTimedOut once
// nothing has come until deadline.
ssize_t readProbing(relayLink& link, sealedEncoder& out, char* buf, std::size_t size, clock::time_point deadline) {
    for (;;) {
        ssize_t n = link.readSome(buf, size);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        if (clock::now() >= deadline) {
            errno = linkTimedOut;
            return -1;
        }
        if (!link.writeAll(out.probe())) return -1;
    }
}

// The deadline of a read that waits for the peer's next bytes.
clock::time_point idleDeadline(const relayLink& link) {
    return link.idleLimit() > 0 ? clock::now() + std::chrono::milliseconds(link.idleLimit()) : clock::time_point::max();
}

// Feeds the receiver's frames to the sender's decoder, which yields no stream
// bytes.
void takeVerdictBytes(sealedDecoder& decoder, std::string_view input) {
    for (auto step = decoder.next(input); step.used > 0; step = decoder.next(input)) input.remove_prefix(step.used);
}

// The receiver stores what came before it answers, and may send nothing
// meanwhile: the verdict's limit is its own, not the idle limit, counted from
// the receiver's last bytes (its probes while a question waits for the user).
transferOutcome awaitVerdict(relayLink& link, sealedChannel& channel, std::uint64_t bytes, int verdictLimitMs) {
    link.setReadTimeout(probeIntervalMs);
    char buf[512];
    while (!channel.in.complete()) {
        const auto deadline = clock::now() + std::chrono::milliseconds(verdictLimitMs);
        ssize_t n = readProbing(link, channel.out, buf, sizeof buf, deadline);
        if (n < 0 && errno == linkTimedOut)
            return transferError(texts::fill(texts::noVerdict, seconds(verdictLimitMs)), bytes);
        if (n < 0) return lost(link, errno, bytes);
        if (n == 0) return closedEarly(bytes);
        takeVerdictBytes(channel.in, std::string_view(buf, static_cast<std::size_t>(n)));
        if (channel.in.cancelled()) return cancelledByPeer(channel.in, bytes);
        if (channel.in.current() == sealedDecoder::state::corrupt) return transferError(channel.in.fault(), bytes);
    }
    if (channel.in.stored() == true) return {exitStatus::ok, {}, bytes};
    return transferError(texts::nacked, bytes);
}

// Ending this direction lets the relay finish once the peer has read the
// last frame and closed; closing with the peer's probes unread would reset
// the connection instead. Waits up to limit for the relay to end.
void endWriting(relayLink& link, std::chrono::milliseconds limit) {
    ::shutdown(link.fd(), SHUT_WR);
    const auto deadline = clock::now() + limit;
    char buf[4096];
    while (clock::now() < deadline) {
        pollfd p{link.fd(), POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) return;
        if (link.readSome(buf, sizeof buf, false) <= 0) return;
    }
}

}  // namespace

bool writeAllTo(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        if (waitReady(fd, POLLOUT, -1) < 0 && errno != EINTR) return false;
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

streamSender::streamSender(relayLink& link, sealedChannel& channel, int verdictLimitMs)
    : link_(link),
      channel_(&channel),
      verdictLimitMs_(verdictLimitMs),
      batches_([this](std::span<char> batch, std::uint64_t) { return sendBatch(batch); }, sendBufferSize) {}

relayLink& streamSender::link() {
    settle();
    return link_;
}

sealedChannel& streamSender::channel() {
    settle();
    return *channel_;
}

bool streamSender::peerGaveUp() {
    settle();
    return gaveUp();
}

bool streamSender::begin(const streamHeader& header) { return settle() && link_.writeAll(channel_->out.header(header)); }

bool streamSender::put(std::string_view bytes) {
    while (!bytes.empty()) {
        char* frame = batches_.room() + frame_ * maxSealedFrame;
        const std::size_t take = std::min(bytes.size(), maxSealedChunk - fill_);
        std::memcpy(frame + sealedPrefixSize + fill_, bytes.data(), take);
        fill_ += take;
        bytes.remove_prefix(take);
        if (fill_ == maxSealedChunk) {
            fill_ = 0;
            if (++frame_ == framesPerWrite && !flush()) return false;
        }
    }
    return true;
}

ssize_t streamSender::readFrom(int fd) {
    // While the input has nothing to read, the receiver may give up.
    for (int ready = 0; ready <= 0;) {
        ready = waitReady(fd, POLLIN, probeIntervalMs);
        if (ready < 0 && errno != EINTR) return -1;
        if (ready == 0 && !settle()) return -1;
        if (ready == 0) takeWhatArrived();
        if (ready == 0 && gaveUp()) {
            errno = ECONNABORTED;
            return -1;
        }
    }
    const ssize_t n = readIntoFrames(fd, batches_.room());
    if (n <= 0) return n;
    frame_ = static_cast<std::size_t>(n) / maxSealedChunk;
    fill_ = static_cast<std::size_t>(n) % maxSealedChunk;
    return n;
}

bool streamSender::flush() {
    const std::size_t size = frame_ * maxSealedFrame + (fill_ > 0 ? sealedOverhead + fill_ : 0);
    frame_ = fill_ = 0;
    return batches_.handOver(size, 0);
}

// A batch's frames lie end to end: full ones, then at most one shorter.
// Each is sealed just before it is written, so that no number is spent on
// a frame the link never carries, and a cancel follows the last one sent.
bool streamSender::sendBatch(std::span<char> batch) {
    for (std::size_t at = 0; at < batch.size();)
        at += channel_->out.sealChunk(batch.data() + at, std::min(batch.size() - at, maxSealedFrame) - sealedOverhead);
    if (!link_.writeAll(std::string_view(batch.data(), batch.size()))) return false;
    takeWhatArrived();
    if (!gaveUp()) return true;
    errno = ECONNABORTED;
    return false;
}

void streamSender::takeWhatArrived() {
    char buf[512];
    for (ssize_t n; !channel_->in.complete() && (n = link_.readSome(buf, sizeof buf, false)) > 0;)
        takeVerdictBytes(channel_->in, std::string_view(buf, static_cast<std::size_t>(n)));
}

transferOutcome streamSender::finish(std::uint64_t bytes) {
    if (!flush() || !settle() || !link_.writeAll(channel_->out.end())) return writeFailed(errno, bytes);
    return awaitVerdict(link_, *channel_, bytes, verdictLimitMs_);
}

transferOutcome streamSender::writeFailed(int err, std::uint64_t bytes) {
    settle();
    takeWhatArrived();
    if (channel_->in.cancelled()) return cancelledByPeer(channel_->in, bytes);
    if (channel_->in.stored() == false) return transferError(texts::nacked, bytes);
    return lost(link_, err, bytes);
}

bool streamSender::resumable(const transferOutcome& failed) const {
    return failed.linkLost && resume_ != nullptr && resume_->enabled();
}

std::optional<std::uint64_t> streamSender::resume() {
    batches_.reset();
    frame_ = fill_ = 0;
    auto out = resume_->resumeSending(channel_->out.offset());
    if (!out) return std::nullopt;
    link_ = std::move(out->link);
    resumed_ = std::move(out->channel);
    channel_ = resumed_.get();
    inform(texts::fill(texts::reconnected, sizeText(static_cast<double>(out->offset))));
    return out->offset;
}

bool streamSender::goBack(std::uint64_t offset) { return settle() && link_.writeAll(channel_->out.goBack(offset)); }

bool streamSender::startOver(const streamHeader& header) {
    settle();
    const std::string frame = channel_->out.header(header);
    channel_->out.startAt(0);
    return link_.writeAll(frame);
}

transferOutcome notResumed(const reconnector& resume, std::uint64_t bytes) {
    return {exitStatus::interrupted, texts::fill(texts::interrupted, seconds(resume.limitMs())), bytes};
}

transferOutcome sendStream(streamSender& sender, int in, const std::string& inputName, const streamHeader& header,
                           progressMeter& meter) {
    meter.setTotal(header.size);
    if (!sender.begin(header)) {
        transferOutcome failed = sender.writeFailed(errno, 0);
        failed.linkLost = false;  // the receiver may not have the header
        return failed;
    }
    // A regular file is read again from where the receiver wants it.
    const off_t start = header.kind == contentKind::file ? ::lseek(in, 0, SEEK_CUR) : -1;
    return sendGoingOn(sender, in, start, inputName, header, meter);
}

transferOutcome sendGoingOn(streamSender& sender, int in, off_t start, const std::string& inputName,
                            const streamHeader& header, progressMeter& meter) {
    if (start < 0) {
        transferOutcome outcome = sendRest(sender, in, inputName, header, meter);
        meter.finish();
        return outcome;
    }
    return sender.goingOn(meter, [&](std::uint64_t offset) -> transferOutcome {
        if (::lseek(in, start + static_cast<off_t>(offset), SEEK_SET) < 0)
            return {exitStatus::localError, texts::fill(texts::readInput, inputName, sysMessage(errno)), offset};
        meter.setDone(offset);
        return sendRest(sender, in, inputName, header, meter);
    });
}

transferOutcome streamSender::goingOn(progressMeter& meter, const std::function<transferOutcome(std::uint64_t)>& pass) {
    for (std::uint64_t offset = channel_->out.offset();;) {
        transferOutcome outcome = pass(offset);
        if (!resumable(outcome)) {
            meter.finish();
            return outcome;
        }
        const auto from = resume();
        if (!from) {
            meter.finish();
            return notResumed(*resume_, outcome.bytes);
        }
        offset = *from;
    }
}

transferOutcome sendRest(streamSender& sender, int in, const std::string& inputName, const streamHeader& header,
                         progressMeter& meter) {
    std::uint64_t total = sender.offset();
    for (ssize_t n; (n = sender.readFrom(in)) != 0;) {
        if (n < 0) {
            const int err = errno;
            if (sender.peerGaveUp() || !sender.allWritten()) return sender.writeFailed(err, total);
            return {exitStatus::localError, texts::fill(texts::readInput, inputName, sysMessage(err)), total};
        }
        if (!sender.flush()) return sender.writeFailed(errno, total);
        total += static_cast<std::size_t>(n);
        meter.advance(static_cast<std::size_t>(n));
    }
    if (header.size && *header.size != total) say(texts::fill(texts::inputChanged, inputName));
    return sender.finish(total);
}

streamReceiver::streamReceiver(relayLink& link, sealedChannel& channel)
    : link_(link), channel_(&channel), buf_(receiveBufferSize) {
    link_.setReadTimeout(probeIntervalMs);
}

bool streamReceiver::fill() {
    if (beforeReading_) beforeReading_();
    ssize_t n = readProbing(link_, channel_->out, buf_.data(), buf_.size(), idleDeadline(link_));
    while (n <= 0) {
        const int err = n < 0 ? errno : 0;
        if (err != interruptedErr && resumed()) {
            n = readProbing(link_, channel_->out, buf_.data(), buf_.size(), idleDeadline(link_));
            continue;
        }
        if (interrupted_) return false;
        if (n < 0) {
            lostErr_ = err;
            return false;
        }
        channel_->in.inputEnded();
        return false;
    }
    pending_ = std::string_view(buf_.data(), static_cast<std::size_t>(n));
    return true;
}

std::string_view streamReceiver::next() {
    if (!data_.empty()) return std::exchange(data_, {});
    // Whatever follows the end of the stream can only be the sender's probes.
    // A reconnection within fill() gives the channel another decoder.
    while (!complete() && channel_->in.current() != sealedDecoder::state::corrupt && lostErr_ == 0) {
        if (pending_.empty() && !fill()) break;
        auto step = channel_->in.next(pending_);
        pending_.remove_prefix(step.used);
        if (!step.data.empty()) return step.data;
    }
    return {};
}

bool streamReceiver::take(std::size_t n, std::string& out) {
    out.clear();
    while (out.size() < n) {
        if (data_.empty() && (data_ = next()).empty()) return false;
        const std::size_t part = std::min(n - out.size(), data_.size());
        out.append(data_.substr(0, part));
        data_.remove_prefix(part);
    }
    return true;
}

bool streamReceiver::awaitHeader() {
    sealedDecoder& decoder = channel_->in;
    while (decoder.current() == sealedDecoder::state::header && lostErr_ == 0) {
        if (pending_.empty() && !fill()) break;
        pending_.remove_prefix(decoder.next(pending_).used);
    }
    return decoder.current() == sealedDecoder::state::data || decoder.complete();
}

bool streamReceiver::resumed() {
    const contentKind kind = header().kind;
    if (resume_ == nullptr || !resume_->enabled() || channel_->in.current() != sealedDecoder::state::data ||
        (kind != contentKind::file && kind != contentKind::archive))
        return false;
    auto out = resume_->resumeReceiving(received());
    if (!out) {
        interrupted_ = true;
        return false;
    }
    const streamHeader h = header();
    startsSeen_ = 0;
    backSeen_.reset();
    link_ = std::move(out->link);
    resumed_ = std::move(out->channel);
    channel_ = resumed_.get();
    channel_->in.continueAt(h, out->offset);
    pending_ = {};
    link_.setReadTimeout(probeIntervalMs);
    inform(texts::fill(texts::reconnected, sizeText(static_cast<double>(out->offset))));
    return true;
}

transferOutcome streamReceiver::outcome() const {
    if (channel_->in.cancelled()) return cancelledByPeer(channel_->in, received());
    if (interrupted_) return notResumed(*resume_, received());
    if (lostErr_ != 0) return lost(link_, lostErr_, received());
    if (!complete()) return transferError(channel_->in.fault(), received());
    return {exitStatus::ok, {}, received()};
}

streamWriter::streamWriter(streamReceiver& receiver, writeBehind::sink write)
    : receiver_(receiver), output_(std::move(write), 1 << 20) {
    receiver_.beforeReading([this] { output_.push(); });
}

streamWriter::~streamWriter() { receiver_.beforeReading({}); }

transferOutcome receiveStream(streamReceiver& receiver, int out, const std::string& outputName, progressMeter& meter) {
    meter.setTotal(receiver.header().size);
    streamWriter output(receiver,
                        [out](std::span<char> bytes, std::uint64_t) { return writeAllTo(out, {bytes.data(), bytes.size()}); });
    const auto writeFailed = [&] {
        const int err = errno;
        meter.finish();
        return transferOutcome{exitStatus::localError, texts::fill(texts::writeOutput, outputName, sysMessage(err)),
                               receiver.received()};
    };
    for (std::string_view data = receiver.next(); !data.empty(); data = receiver.next()) {
        // What was written cannot be taken back: old and new bytes are never spliced.
        if (receiver.startedOver() || receiver.wentBack()) {
            if (!output.drain()) return writeFailed();
            meter.finish();
            return {exitStatus::transferFailed, texts::fill(texts::changedWhileStreaming, outputName),
                    receiver.received()};
        }
        if (!output.put(data)) return writeFailed();
        meter.advance(data.size());
    }
    if (!output.drain()) return writeFailed();
    meter.finish();
    return receiver.outcome();
}

void streamReceiver::sendVerdict(bool stored) {
    if (link_.writeAll(channel_->out.verdict(stored))) endWriting(link_, drainLimit);
}

void sendCancel(relayLink& link, sealedChannel& channel) {
    if (link.wholeFrames() && link.writeAll(channel.out.cancel(), relayLink::writing::afterInterruption))
        endWriting(link, cancelDrainLimit);
}

}  // namespace plix::client
