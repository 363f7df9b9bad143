#include "transfer.hpp"

#include "client_texts.hpp"
#include "messages/sys_message.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

namespace plix::client {
namespace {

constexpr std::size_t receiveBufferSize = 1 << 20;
constexpr std::size_t framesPerRead = 16;  // the sender reads up to 1 MiB at a time
constexpr std::size_t sendBufferSize = framesPerRead * maxSealedFrame;
constexpr auto drainLimit = std::chrono::seconds(5);

transferOutcome transferError(std::string_view cause, std::uint64_t bytes) {
    return {exitStatus::transferFailed, texts::fill(texts::transferFailed, cause), bytes};
}

transferOutcome lost(int err, std::uint64_t bytes) {
    return transferError(texts::fill(texts::connectionLost, sysMessage(err)), bytes);
}

bool writeAllTo(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads into the data parts of consecutive frames, leaving room for their
// length, kind and tag. Since a full frame is maxSealedFrame bytes, the
// frames lie end to end once sealed.
ssize_t readIntoFrames(int fd, char* frames) {
    iovec parts[framesPerRead];
    for (std::size_t k = 0; k < framesPerRead; ++k)
        parts[k] = {frames + k * maxSealedFrame + sealedPrefixSize, maxSealedChunk};
    for (;;) {
        ssize_t n = ::readv(fd, parts, static_cast<int>(framesPerRead));
        if (n >= 0 || errno != EINTR) return n;
    }
}

// Reads from the link, sending a probe whenever the peer has been silent for
// probeIntervalMs: if the peer has gone, the probe ends the relay, and the
// read then sees the end of the stream.
ssize_t readProbing(relayLink& link, sealedEncoder& out, char* buf, std::size_t size) {
    for (;;) {
        ssize_t n = link.readSome(buf, size);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return n;
        if (!link.writeAll(out.probe())) return -1;
    }
}

// Feeds the receiver's frames to the sender's decoder, which yields no stream
// bytes.
void takeVerdictBytes(sealedDecoder& decoder, std::string_view input) {
    for (auto step = decoder.next(input); step.used > 0; step = decoder.next(input)) input.remove_prefix(step.used);
}

// A write to the link failed: a receiver that gave up may have said so first.
transferOutcome writeFailed(relayLink& link, sealedChannel& channel, int err, std::uint64_t bytes) {
    char buf[512];
    for (ssize_t n; !channel.in.complete() && (n = link.readSome(buf, sizeof buf, false)) > 0;)
        takeVerdictBytes(channel.in, std::string_view(buf, static_cast<std::size_t>(n)));
    if (channel.in.stored() == false) return transferError(texts::nacked, bytes);
    return lost(err, bytes);
}

transferOutcome awaitVerdict(relayLink& link, sealedChannel& channel, std::uint64_t bytes) {
    link.setReadTimeout(probeIntervalMs);
    char buf[512];
    while (!channel.in.complete()) {
        ssize_t n = readProbing(link, channel.out, buf, sizeof buf);
        if (n < 0) return lost(errno, bytes);
        if (n == 0) return transferError(texts::peerClosed, bytes);
        takeVerdictBytes(channel.in, std::string_view(buf, static_cast<std::size_t>(n)));
        if (channel.in.current() == sealedDecoder::state::corrupt) return transferError(channel.in.fault(), bytes);
    }
    if (channel.in.stored() == true) return {exitStatus::ok, {}, bytes};
    return transferError(texts::nacked, bytes);
}

}  // namespace

transferOutcome sendStream(relayLink& link, sealedChannel& channel, int in, const std::string& inputName,
                           std::optional<std::uint64_t> size, progressMeter& meter) {
    std::vector<char> frames(sendBufferSize);
    meter.setTotal(size);
    if (!link.writeAll(channel.out.header(size))) return writeFailed(link, channel, errno, 0);
    std::uint64_t total = 0;
    for (;;) {
        ssize_t n = readIntoFrames(in, frames.data());
        if (n < 0) {
            int err = errno;
            meter.finish();
            return {exitStatus::localError, texts::fill(texts::readInput, inputName, sysMessage(err)), total};
        }
        if (n == 0) break;
        std::size_t end = 0;  // of the last frame filled
        for (std::size_t k = 0, left = static_cast<std::size_t>(n); left > 0; ++k) {
            std::size_t len = std::min(left, maxSealedChunk);
            end = k * maxSealedFrame + channel.out.sealChunk(frames.data() + k * maxSealedFrame, len);
            left -= len;
        }
        if (!link.writeAll(std::string_view(frames.data(), end))) {
            int err = errno;
            meter.finish();
            return writeFailed(link, channel, err, total);
        }
        total += static_cast<std::size_t>(n);
        meter.advance(static_cast<std::size_t>(n));
    }
    const bool endSent = link.writeAll(channel.out.end());
    const int err = errno;
    meter.finish();
    if (size && *size != total) say(texts::fill(texts::inputChanged, inputName));
    return endSent ? awaitVerdict(link, channel, total) : writeFailed(link, channel, err, total);
}

transferOutcome receiveStream(relayLink& link, sealedChannel& channel, int out, const std::string& outputName,
                              progressMeter& meter) {
    std::vector<char> buf(receiveBufferSize);
    sealedDecoder& decoder = channel.in;
    link.setReadTimeout(probeIntervalMs);
    bool totalKnown = false;
    while (!decoder.complete() && decoder.current() != sealedDecoder::state::corrupt) {
        ssize_t n = readProbing(link, channel.out, buf.data(), buf.size());
        if (n < 0) {
            int err = errno;
            meter.finish();
            return lost(err, decoder.received());
        }
        if (n == 0) {
            decoder.inputEnded();
            break;
        }
        // Whatever follows the end of the stream can only be the sender's probes.
        std::string_view input(buf.data(), static_cast<std::size_t>(n));
        for (auto step = decoder.next(input); step.used > 0; step = decoder.next(input)) {
            input.remove_prefix(step.used);
            if (step.data.empty()) continue;
            if (!writeAllTo(out, step.data)) {
                int err = errno;
                meter.finish();
                return {exitStatus::localError, texts::fill(texts::writeOutput, outputName, sysMessage(err)),
                        decoder.received()};
            }
            meter.advance(step.data.size());
        }
        if (!totalKnown && decoder.current() != sealedDecoder::state::header) {
            meter.setTotal(decoder.declaredSize());
            totalKnown = true;
        }
    }
    meter.finish();
    if (!decoder.complete()) return transferError(decoder.fault(), decoder.received());
    return {exitStatus::ok, {}, decoder.received()};
}

void sendVerdict(relayLink& link, sealedChannel& channel, bool intact) {
    if (!link.writeAll(channel.out.verdict(intact))) return;
    // Ending this direction lets the relay finish once the sender has read the
    // verdict and closed; closing with the sender's probes unread would reset
    // the connection instead.
    ::shutdown(link.fd(), SHUT_WR);
    const auto deadline = std::chrono::steady_clock::now() + drainLimit;
    char buf[512];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{link.fd(), POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) return;
        if (link.readSome(buf, sizeof buf, false) <= 0) return;
    }
}

}  // namespace plix::client
