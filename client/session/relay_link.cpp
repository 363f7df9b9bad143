/*
 * Opens a TCP connection to the relay and moves bytes over it under its own time limits, with
 * signals able to stop most waits. connectTo yields a link that owns its socket; reads and writes
 * then poll and use calls that do not block, except readLine, which blocks under the socket's
 * receive timeout. pending_ ties them together: readLine leaves there what follows its line, a
 * blocked write adds what the peer sends meanwhile, and later reads take from it before the
 * socket, so the order of the bytes holds.
 */
#include "session/relay_link.hpp"

#include "messages/ascii.hpp"
#include "messages/sys_message.hpp"
#include "messages/utf8.hpp"
#include "report/client_texts.hpp"
#include "report/interruption.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace plix::client {
namespace {

// For each address, not for the whole call: a host with three silent addresses can take 30
// seconds.
constexpr int connectTimeoutMs = 10000;
// TCP keep-alive on the relay connection: a path that died while waiting for
// a peer is found within a minute and a half.
constexpr int keepAliveIdleS = 60, keepAliveIntervalS = 10, keepAliveProbes = 3;
// What a blocked write keeps of the peer's bytes for later reads: enough for
// every probe of an hour, never more.
constexpr std::size_t maxKeptWhileWriting = 64 * 1024;
constexpr int writeSliceMs = 1000;

using clock = std::chrono::steady_clock;

void setKeepAlive(int fd) {
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keepAliveIdleS, sizeof keepAliveIdleS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keepAliveIntervalS, sizeof keepAliveIntervalS);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keepAliveProbes, sizeof keepAliveProbes);
}

// Milliseconds left until deadline, at least 1 while any are; 0 once passed.
int msLeft(clock::time_point deadline) {
    // The count is truncated, so less than a whole millisecond counts as passed; otherwise one is
    // added to cover the lost part, and 5.7 ms gives 6. The cap keeps the cast and the addition
    // within int.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30)) + 1;
}

// How long a write that a signal meets halfway may take to end its frames.
constexpr auto writeGrace = std::chrono::milliseconds(250);

// poll() of fd alone, as waitReady() but deaf to signals.
int pollOnce(int fd, short events, int ms) {
    // A signal still ends the poll with EINTR; it is writeAll that goes round again and decides
    // what the signal means.
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, ms);
}

// Takes an unsigned char because a negative char, shifted, would index outside the digits.
void appendHex(std::string& out, unsigned char c) {
    out += "\\x";
    out += ascii::hexDigits[c >> 4];
    out += ascii::hexDigits[c & 15];
}

// Puts back the brackets that parseRelayAddress took off: host "::1" and port "80" give
// "[::1]:80".
std::string displayName(const relayAddress& a) {
    return (a.host.find(':') != std::string::npos ? "[" + a.host + "]" : a.host) + ":" + a.port;
}

// Returns a connected socket in blocking mode, or -1 with errno set. It is non-blocking only while
// connecting, so that poll can bound the wait.
int connectWithin(const addrinfo& ai, int timeoutMs) {
    int fd = ::socket(ai.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
    if (fd < 0) return -1;
    if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
        int err = errno;
        if (err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int n;
            while ((n = ::poll(&p, 1, timeoutMs)) < 0 && errno == EINTR) {
            }
            // Writable means only that the connect has ended; SO_ERROR tells how, with 0 for
            // success.
            socklen_t len = sizeof err;
            if (n == 0)
                err = ETIMEDOUT;
            else if (n < 0)
                err = errno;
            else
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        }
        if (err != 0) {
            ::close(fd);
            // Set after close(), which may change errno.
            errno = err;
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Without TCP_NODELAY small writes could be held back until earlier ones are acknowledged.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setKeepAlive(fd);
    return fd;
}

}  // namespace

std::optional<relayAddress> parseRelayAddress(std::string_view text) {
    relayAddress a;
    std::size_t colon;
    if (text.starts_with('[')) {
        std::size_t close = text.find(']');
        // For "[::1]:80" the bracket closes at 4 and the colon stands at 5, which leaves "::1" and
        // "80". substr(close + 1, 1) is empty when nothing follows the bracket, so that is refused
        // too.
        if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
        a.host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.find(':');
        // A second colon means an IPv6 address without brackets, where the port cannot be told
        // apart.
        if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
        a.host = text.substr(0, colon);
    }
    a.port = text.substr(colon + 1);
    // The port need not be a number: getaddrinfo resolves service names as well.
    if (a.host.empty() || a.port.empty()) return std::nullopt;
    return a;
}

std::string printable(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const utf8::rune r = utf8::decode(text, i);
        // Line feeds fall under 0x20 and are escaped too, so the result stays on one line. A
        // backslash in the text is left as it is, so the result cannot be turned back with
        // certainty.
        if (r.cp == utf8::invalid || r.cp < 0x20 || (r.cp >= 0x7F && r.cp < 0xA0) || utf8::isInvisibleFormat(r.cp)) {
            for (std::size_t k = 0; k < r.size; ++k) appendHex(out, static_cast<unsigned char>(text[i + k]));
        } else {
            out.append(text.substr(i, r.size));
        }
        i += r.size;
    }
    return out;
}

relayLink::~relayLink() {
    if (fd_ >= 0) ::close(fd_);
}

relayLink::relayLink(relayLink&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      idleLimitMs_(other.idleLimitMs_),
      readTimeoutMs_(other.readTimeoutMs_),
      wholeFrames_(other.wholeFrames_),
      pending_(std::move(other.pending_)) {}

relayLink& relayLink::operator=(relayLink&& other) noexcept {
    // Without this check a self-move would close the socket it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        idleLimitMs_ = other.idleLimitMs_;
        readTimeoutMs_ = other.readTimeoutMs_;
        wholeFrames_ = other.wholeFrames_;
        pending_ = std::move(other.pending_);
    }
    return *this;
}

relayLink relayLink::connectTo(const relayAddress& address, std::string& error) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found); rc != 0) {
        error = texts::fill(texts::resolveFailed, displayName(address),
                            rc == EAI_SYSTEM ? sysMessage(errno) : std::string(::gai_strerror(rc)));
        return relayLink();
    }
    // ECONNREFUSED stands only if the list is empty; otherwise the message names the error of the
    // last address tried.
    int fd = -1, err = ECONNREFUSED;
    for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
        fd = connectWithin(*ai, connectTimeoutMs);
        if (fd < 0) err = errno;
    }
    ::freeaddrinfo(found);
    if (fd < 0) error = texts::fill(texts::connectFailed, displayName(address), sysMessage(err));
    return relayLink(fd);
}

void relayLink::setReadTimeout(int ms) {
    // Kept twice: readSome polls with readTimeoutMs_, while the blocking recv in readLine obeys
    // SO_RCVTIMEO. 1500 ms becomes 1 s and 500000 µs; 0 means no timeout in both.
    readTimeoutMs_ = ms;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void relayLink::setIdleLimit(int ms) {
    idleLimitMs_ = ms;
    // A blocked send wakes at least once a second to look for the peer's bytes.
    const int slice = ms > 0 ? std::min(ms, writeSliceMs) : 0;
    timeval tv{slice / 1000, (slice % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool relayLink::writeAll(std::string_view bytes) { return writeAll(bytes, writing::interruptible); }

bool relayLink::writeAll(std::string_view bytes, writing how) {
    // A write that has begun is not cut off by a signal: the frames it holds
    // go whole within a grace, so that the cancel may follow them.
    const int sliceMs = idleLimitMs_ > 0 ? std::min(idleLimitMs_, writeSliceMs) : -1;
    // Empty until a signal matters. The grace is looked at only after send refuses bytes, so even
    // a write that starts with it tries to send first.
    std::optional<clock::time_point> graceEnd;
    if (how == writing::afterInterruption) graceEnd = clock::now() + writeGrace;
    bool begun = false;
    auto lastMoved = clock::now();
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a SIGPIPE that
        // could end the process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            lastMoved = clock::now();
            begun = begun || n > 0;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!graceEnd && begun && interruptingSignal() != 0) graceEnd = clock::now() + writeGrace;
        if (graceEnd && msLeft(*graceEnd) == 0) {
            wholeFrames_ = false;
            errno = interruptedErr;
            return false;
        }
        const int waitMs = graceEnd ? std::min(writeSliceMs, msLeft(*graceEnd)) : sliceMs;
        // Until a byte has gone a signal may stop the write, as no frame is cut. After that only
        // pollOnce is used, and the grace bounds the rest.
        const bool stoppable = how == writing::interruptible && !begun;
        const int ready = stoppable ? waitReady(fd_, POLLOUT, waitMs) : pollOnce(fd_, POLLOUT, waitMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return false;  // interruptedErr, with nothing of bytes written
        if (ready > 0) continue;
        // A send slice passed with nothing written.
        if (keepWhatArrived()) {
            // Bytes from the peer count as movement, and taking them makes room for a peer that is
            // itself blocked writing. Once pending_ is full they no longer count.
            lastMoved = clock::now();
        } else if (idleLimitMs_ > 0 && clock::now() - lastMoved >= std::chrono::milliseconds(idleLimitMs_)) {
            // Checked only after a slice: with a limit of 2500 ms and slices of 1000, a stalled
            // write fails at about 3000.
            errno = linkTimedOut;
            return false;
        }
    }
    if (how == writing::interruptible && interruptingSignal() != 0) {
        errno = interruptedErr;  // written whole, but plix is to stop
        return false;
    }
    return true;
}

bool relayLink::keepWhatArrived() {
    bool any = false;
    char buf[4096];
    // The last recv is cut to the room left, so this loop never takes pending_ past the bound.
    while (pending_.size() < maxKeptWhileWriting) {
        const ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, maxKeptWhileWriting - pending_.size()), MSG_DONTWAIT);
        if (n <= 0) break;  // nothing now, or the end, which the next read sees again
        pending_.append(buf, static_cast<std::size_t>(n));
        any = true;
    }
    return any;
}

ssize_t relayLink::readSome(char* buf, std::size_t size, bool wait) {
    if (!pending_.empty()) {
        // May give fewer bytes than size, without looking at the socket for more.
        std::size_t n = pending_.copy(buf, size);
        pending_.erase(0, n);
        return static_cast<ssize_t>(n);
    }
    for (;;) {
        if (wait) {
            const int ready = waitReady(fd_, POLLIN, readTimeoutMs_ > 0 ? readTimeoutMs_ : -1);
            if (ready < 0) return -1;
            if (ready == 0) {
                errno = EAGAIN;
                return -1;
            }
        }
        // Does not block even after a poll that said ready, as the data may be gone by then; that
        // shows as EAGAIN, like a timeout.
        ssize_t n = ::recv(fd_, buf, size, MSG_DONTWAIT);
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool relayLink::readable(int ms) {
    if (!pending_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    int n;
    while ((n = ::poll(&p, 1, ms)) < 0 && errno == EINTR) {
    }
    // A failed poll counts as readable too, so the next read meets the error.
    return n != 0;
}

relayLink::lineResult relayLink::readLine(std::string& line, std::size_t max, int ms) {
    char buf[4096];
    const auto deadline = clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        // Searched before any recv, since an earlier read or a blocked write may already have
        // brought the line.
        if (std::size_t lf = pending_.find('\n'); lf != std::string::npos) {
            line = pending_.substr(0, lf);
            pending_.erase(0, lf + 1);
            return line.size() > max ? lineResult::tooLong : lineResult::line;
        }
        // Exactly max bytes without LF may still become a line, so only more than max gives up;
        // the bytes stay in pending_.
        if (pending_.size() > max) return lineResult::tooLong;
        if (ms > 0) {
            const int left = msLeft(deadline);
            if (left == 0) {
                errno = linkTimedOut;
                return lineResult::failed;
            }
            // Set anew each round, so that a peer sending byte by byte cannot stretch ms. The last
            // value stays on the link after the return; a later read that needs another must set
            // it, as awaitResume does.
            setReadTimeout(left);
        }
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) return lineResult::closed;
        if (n < 0) {
            // A receive timeout goes round again, and the deadline check above turns it into
            // linkTimedOut. A signal does not end this wait.
            if (errno == EINTR || (ms > 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) continue;
            return lineResult::failed;
        }
        pending_.append(buf, static_cast<std::size_t>(n));
    }
}

}  // namespace plix::client
