/*
 * A blocking-style TCP client for tests, built on a non-blocking socket. Each wait goes through
 * poll against a deadline fixed when the call starts, so interruptions and partial transfers do
 * not extend the time allowed. Timeouts in the reading calls and short sends are reported as test
 * failures, while a peer that closes merely cuts the returned data short, which the caller has to
 * compare. The descriptor is the shared state: -1 means no connection, and most calls then fail
 * the test instead of touching the socket.
 */
#include "support/client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace plix::test {
namespace {

using steadyClock = std::chrono::steady_clock;

// Rounds up, so that 0.2 ms left becomes 1 and poll does not spin on a zero timeout. A deadline
// already past gives 0, and the upper clamp keeps the cast within int.
int msUntil(steadyClock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steadyClock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000'000));
}

// Waits for events on fd until deadline: the events that came, or 0 on timeout.
short waitFor(int fd, short events, steadyClock::time_point deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, msUntil(deadline));
        // poll may also report POLLERR or POLLHUP unasked. The result is then nonzero too, and the
        // caller learns the cause from its next socket call.
        if (n > 0) return p.revents;
        // An interrupted poll starts again with the time that remains; another poll error is
        // reported like a timeout.
        if (n == 0 || errno != EINTR) return 0;
    }
}

bool retryable(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

std::string printable(std::string_view bytes) {
    std::string out;
    // Read as unsigned char, bytes from 0x80 up stay positive and print as two hex digits: a
    // newline becomes \x0a and 0xff becomes \xff.
    for (unsigned char c : bytes.substr(0, 200)) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", c);
            out += esc;
        }
    }
    if (bytes.size() > 200) out += "...";
    return "\"" + out + "\"";
}

// Binds fd to the literal address source (any port); the error number, or 0.
int bindTo(int fd, const std::string& source, int family) {
    // Zeroed storage leaves the port 0, which lets the kernel choose one.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&addr);
        in->sin_family = AF_INET;
        len = sizeof *in;
        // The source has to be of the same family as the host; an IPv6 literal for an IPv4 host
        // ends here with EINVAL.
        if (inet_pton(AF_INET, source.c_str(), &in->sin_addr) != 1) return EINVAL;
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
        in6->sin6_family = AF_INET6;
        len = sizeof *in6;
        if (inet_pton(AF_INET6, source.c_str(), &in6->sin6_addr) != 1) return EINVAL;
    }
    return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 ? 0 : errno;
}

}  // namespace

client::client(const std::string& host, std::uint16_t port, connectFailure onFailure, std::chrono::milliseconds timeout,
               const std::string& source)
    : port_(port) {
    std::string literal = host;
    // Accepts an IPv6 host in brackets as well: "[::1]" becomes "::1", the form getaddrinfo can
    // parse.
    if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
        literal = literal.substr(1, literal.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Only literal addresses and numeric ports are accepted, so no name lookup can delay or vary a
    // test.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(literal.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
        connectError_ = ::gai_strerror(rc);
    } else {
        int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int err = fd < 0 ? errno : 0;
        if (fd >= 0 && !source.empty()) err = bindTo(fd, source, found->ai_family);
        if (fd >= 0 && err == 0 && ::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                // The timeout is assumed first. If the socket turns writable in time, SO_ERROR
                // overwrites it with the real outcome, which is 0 when the connection stands.
                err = ETIMEDOUT;
                if (waitFor(fd, POLLOUT, steadyClock::now() + timeout) != 0) {
                    socklen_t len = sizeof err;
                    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                }
            }
        }
        ::freeaddrinfo(found);
        if (err == 0) {
            fd_ = fd;
        } else {
            connectError_ = std::strerror(err);
            if (fd >= 0) ::close(fd);
        }
    }
    // With any other onFailure the caller has to check for the missing connection itself.
    if (fd_ < 0 && onFailure == connectFailure::failsTest)
        ADD_FAILURE() << "cannot connect to " << host << " port " << port << ": " << connectError_;
}

client::~client() { close(); }

// The source is left with -1, so its destructor does not close the descriptor that moved here.
client::client(client&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_), connectError_(std::move(other.connectError_)) {}

client& client::operator=(client&& other) noexcept {
    // Without this check a self-move would close the very connection it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
        connectError_ = std::move(other.connectError_);
    }
    return *this;
}

std::uint16_t client::localPort() const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
    if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
}

std::string client::where() const { return "client of port " + std::to_string(port_); }

bool client::usable(const char* what) {
    if (fd_ >= 0) return true;
    ADD_FAILURE() << where() << ": " << what << " without a connection";
    return false;
}

// Reports a timeout or a broken connection only through the count, so a caller can expect a short
// send without failing the test.
std::size_t client::sendUpTo(std::string_view bytes, std::chrono::milliseconds timeout) {
    if (fd_ < 0) return 0;
    const auto deadline = steadyClock::now() + timeout;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; a SIGPIPE would by
        // default end the whole test process.
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && retryable(errno)) {
            if (errno != EINTR && waitFor(fd_, POLLOUT, deadline) == 0) break;
        } else {
            break;
        }
    }
    return sent;
}

void client::send(std::string_view bytes, std::chrono::milliseconds timeout) {
    if (!usable("send")) return;
    std::size_t sent = sendUpTo(bytes, timeout);
    if (sent < bytes.size()) ADD_FAILURE() << where() << ": sent only " << sent << " of " << bytes.size() << " bytes";
}

std::string client::readLine(std::chrono::milliseconds timeout) {
    std::string line;
    if (!usable("readLine")) return line;
    const auto deadline = steadyClock::now() + timeout;
    char buf[4096];
    for (;;) {
        if (waitFor(fd_, POLLIN, deadline) == 0) {
            ADD_FAILURE() << where() << ": no whole line within " << timeout.count() << " ms; got " << printable(line);
            return line;
        }
        // Peeks first and then takes only up to the newline. With "ab\ncd" waiting, take is 3:
        // "ab\n" is returned and "cd" stays in the socket for the next read.
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_PEEK);
        if (n < 0 && retryable(errno)) continue;
        // At the peer's end or on an error the partial line is returned without a failure, so an
        // empty result can mean a closed connection.
        if (n <= 0) return line;
        auto* lf = static_cast<char*>(std::memchr(buf, '\n', static_cast<std::size_t>(n)));
        std::size_t take = lf ? static_cast<std::size_t>(lf - buf) + 1 : static_cast<std::size_t>(n);
        n = ::recv(fd_, buf, take, 0);
        if (n <= 0) return line;
        line.append(buf, static_cast<std::size_t>(n));
        // The line is complete only if the second recv delivered the newline as well; otherwise
        // the loop goes on.
        if (lf && static_cast<std::size_t>(n) == take) return line;
    }
}

std::string client::readExactly(std::size_t count, std::chrono::milliseconds timeout) {
    std::string data;
    if (!usable("readExactly")) return data;
    const auto deadline = steadyClock::now() + timeout;
    char buf[65536];
    while (data.size() < count) {
        if (waitFor(fd_, POLLIN, deadline) == 0) {
            ADD_FAILURE() << where() << ": " << data.size() << " of " << count << " bytes within " << timeout.count()
                          << " ms";
            return data;
        }
        // Never asks for more than is still missing, so bytes after count remain for later calls.
        ssize_t n = ::recv(fd_, buf, std::min(sizeof buf, count - data.size()), 0);
        if (n < 0 && retryable(errno)) continue;
        if (n <= 0) return data;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

// Reads and discards whatever still arrives. An orderly end and an error such as a reset both
// count as closed; only a timeout gives false.
bool client::waitClosed(std::chrono::milliseconds timeout) {
    if (!usable("waitClosed")) return false;
    const auto deadline = steadyClock::now() + timeout;
    char buf[65536];
    for (;;) {
        if (waitFor(fd_, POLLIN, deadline) == 0) return false;
        ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n == 0) return true;
        if (n < 0 && !retryable(errno)) return true;
    }
}

bool client::staysSilent(std::chrono::milliseconds duration) {
    if (!usable("staysSilent")) return false;
    // POLLRDHUP makes a half-close by the peer count as activity, not only data.
    return waitFor(fd_, POLLIN | POLLRDHUP, steadyClock::now() + duration) == 0;
}

void client::shutdownWrite() {
    if (usable("shutdownWrite")) ::shutdown(fd_, SHUT_WR);
}

void client::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless, as when the destructor follows an explicit one.
    fd_ = -1;
}

void client::resetClose() {
    if (!usable("resetClose")) return;
    // Lingering switched on with zero seconds makes close drop unsent data and send a reset in
    // place of a normal end.
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
}

void expectRelaysBothWays(client& a, client& b) {
    a.send("ping");
    EXPECT_EQ(b.readExactly(4), "ping");
    b.send("pong");
    EXPECT_EQ(a.readExactly(4), "pong");
}

}  // namespace plix::test
