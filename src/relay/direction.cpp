#include "relay/direction.hpp"

#include "platform/limits.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <utility>

namespace plix {

namespace {

constexpr unsigned spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// splice refuses this pair of descriptors for good.
bool spliceUnsupported(int err) { return err == EINVAL || err == ENOSYS; }

// The most one round moves: as many of dst's whole segments as fit in
// relayBufferSize. A round of relayBufferSize bytes would end in a short
// segment of its own (65,483 bytes and then 53 on loopback), and on a busy
// stream nearly every round would: a segment's work at both ends for a few
// bytes.
std::uint32_t roundSizeFor(int dst) {
    int mss = 0;
    socklen_t len = sizeof mss;
    if (::getsockopt(dst, IPPROTO_TCP, TCP_MAXSEG, &mss, &len) != 0 || mss <= 0) return relayBufferSize;
    const auto segment = static_cast<std::size_t>(mss);
    return static_cast<std::uint32_t>(segment > relayBufferSize ? relayBufferSize
                                                                : relayBufferSize - relayBufferSize % segment);
}

}  // namespace

direction::direction(Conn::rawSocket dst, Conn::rawSocket src, const std::string& early, metrics::slot relayed)
    : dst_(dst), src_(src), pending_(static_cast<std::uint32_t>(early.size())), relayed_(relayed) {
    if (early.empty()) return;
    buf_ = std::make_unique_for_overwrite<char[]>(early.size());
    std::memcpy(buf_.get(), early.data(), early.size());
}

relayWait direction::resume(pipePool& pipes, const std::error_code& ec) {
    if (ec) {  // the wait failed: the socket is gone
        end(pipes);
        return relayWait::none;
    }
    for (;;) {
        const state next = step(pipes);
        if (next == state::ended) {
            end(pipes);
            return relayWait::none;
        }
        state_ = next;
        if (next == state::awaitingSource) return relayWait::sourceReadable;
        if (next == state::awaitingDestination) return relayWait::destinationWritable;
    }
}

bool direction::end(pipePool& pipes) {
    if (state_ == state::ended) return false;
    state_ = state::ended;
    if (pipe_) pipes.discard(*pipe_);  // bytes may still sit in it
    pipe_.reset();
    buf_.reset();
    return true;
}

direction::state direction::step(pipePool& pipes) {
    switch (state_) {
    case state::starting: return pending_ > 0 ? drain(pipes) : state::awaitingSource;
    case state::awaitingSource: return takeCarrier(pipes);
    case state::throughPipe: return pipeRound(pipes);
    case state::bufferedRound: return bufferRound(pipes);
    case state::awaitingDestination: return drain(pipes);
    case state::ended: break;
    }
    return state::ended;
}

// src is readable: a pipe, or a buffer where no pipe can be had or splice is
// not supported.
direction::state direction::takeCarrier(pipePool& pipes) {
    if (spliceWorks_) pipe_ = pipes.take();
    if (!pipe_) return takeBuffer();
    freshWake_ = true;
    return state::throughPipe;
}

direction::state direction::takeBuffer() {
    buf_ = std::make_unique_for_overwrite<char[]>(relayBufferSize);
    return state::bufferedRound;
}

// What src has ready, into the pipe and on to dst; the pipe goes back once
// src has nothing more for now.
direction::state direction::pipeRound(pipePool& pipes) {
    ssize_t n = ::splice(src_.fd, nullptr, pipe_->writeEnd, nullptr, roundSize(), spliceFlags);
    const bool afterWake = std::exchange(freshWake_, false);
    if (n > 0) {
        pending_ = static_cast<std::uint32_t>(n);
        return drain(pipes);
    }
    const int err = n < 0 ? errno : 0;
    pipes.give(*pipe_);
    pipe_.reset();
    if (spliceUnsupported(err)) spliceWorks_ = false;  // a buffer from now on
    if ((wouldBlock(err) && !afterWake) || err == EINTR) return state::awaitingSource;
    // splice stops short of an urgent byte: it finds nothing to move while
    // the socket stays readable, so that waiting again would wake at once,
    // for ever; or, once the peer has closed, it reports the end although
    // bytes follow the byte. And it fails for reasons of the machine's own
    // (short of memory or buffers) as well as the connection's. So a wake
    // that finds nothing, an end and a failure take one round through a
    // buffer, whose recv passes the byte (out of band, as for any reader of
    // the stream), tells a true end, and fails only if the connection has.
    return takeBuffer();
}

// dst's segment size grows over its first rounds, with its peer's window:
// it is asked again every few rounds, not on each one.
std::uint32_t direction::roundSize() {
    if (roundsUntilAsked_ == 0) {
        roundSize_ = roundSizeFor(dst_.fd);
        roundsUntilAsked_ = roundsBetweenAsks;
    }
    --roundsUntilAsked_;
    return roundSize_;
}

// One chunk from src through the buffer.
direction::state direction::bufferRound(pipePool& pipes) {
    ssize_t n = ::recv(src_.fd, buf_.get(), roundSize(), MSG_DONTWAIT);
    if (n > 0) {
        offset_ = 0;
        pending_ = static_cast<std::uint32_t>(n);
        return drain(pipes);
    }
    const int err = n < 0 ? errno : 0;
    buf_.reset();
    if (wouldBlock(err) || err == EINTR) return state::awaitingSource;
    return state::ended;  // end of stream, or the read failed
}

// Writes what the pipe or the buffer holds to dst, as far as dst takes it.
direction::state direction::drain(pipePool& pipes) {
    while (pending_ > 0) {
        ssize_t m = pipe_ ? ::splice(pipe_->readEnd, nullptr, dst_.fd, nullptr, pending_, spliceFlags)
                          : ::send(dst_.fd, buf_.get() + offset_, pending_, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (m > 0) {
            metrics::add(relayed_, static_cast<std::uint64_t>(m));
            pending_ -= static_cast<std::uint32_t>(m);
            if (!pipe_) offset_ += static_cast<std::uint32_t>(m);
            continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && wouldBlock(errno)) return state::awaitingDestination;
        if (pipe_) return unloadPipe(pipes, m < 0 ? errno : 0);
        return state::ended;  // the write failed with bytes still held
    }
    if (pipe_) return state::throughPipe;
    buf_.reset();
    return state::awaitingSource;
}

// splice failed to write the pipe's bytes to dst, which may be the machine's
// doing (short of memory or buffers) as well as dst's: they move into a
// buffer, and send, which fails only if dst has, takes them on.
direction::state direction::unloadPipe(pipePool& pipes, int err) {
    if (spliceUnsupported(err)) spliceWorks_ = false;
    buf_ = std::make_unique_for_overwrite<char[]>(relayBufferSize);
    for (std::uint32_t got = 0; got < pending_;) {
        const ssize_t n = ::read(pipe_->readEnd, buf_.get() + got, pending_ - got);
        if (n > 0) {
            got += static_cast<std::uint32_t>(n);
        } else if (n == 0 || errno != EINTR) {
            return state::ended;  // the bytes cannot be had back: the pipe is discarded
        }
    }
    pipes.give(*pipe_);
    pipe_.reset();
    offset_ = 0;
    return drain(pipes);
}

}  // namespace plix
