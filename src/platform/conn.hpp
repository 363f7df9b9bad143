// Conn: one accepted TCP connection.
//
// Reads and writes are coroutines; at most one read and one write run at a
// time, from the connection's current owner (its handler, or during the relay
// the strand that runs both copy directions). Deadlines are absolute instants
// on the steady clock and stay in force until changed; an operation with no
// deadline waits on no timer. close() may be called from any task: it marks the
// connection closed and shuts the socket down, which wakes any blocked read or
// write; the descriptor itself is released when the last owner drops the Conn.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace plix {

using steadyClock = std::chrono::steady_clock;

// The outcome of a network operation: no error, or a failure and its text.
struct ioError {
    std::string text;   // empty: no error
    bool eof = false;   // the peer's orderly end of stream ("EOF")

    explicit operator bool() const { return !text.empty(); }
};

class Conn {
public:
    using deadline = std::optional<steadyClock::time_point>;

    struct readResult {
        std::size_t n = 0;
        ioError err;
    };

    // remote is the peer's address text as accept gave it, which stays known
    // after a reset; without it the address is asked of the socket.
    explicit Conn(asio::ip::tcp::socket socket);
    Conn(asio::ip::tcp::socket socket, std::string remote);
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // One or more bytes and no error, or no bytes and an error.
    asio::awaitable<readResult> read(asio::mutable_buffer buf);
    // The same in two steps, so that a caller holds no buffer while it waits:
    // waitReadable() until there is something to read (or an error, or the
    // read deadline), then readNow(), which never waits and gives 0 bytes and
    // no error when there is nothing after all.
    asio::awaitable<ioError> waitReadable();
    readResult readNow(asio::mutable_buffer buf);
    // The whole buffer, unless an error or the write deadline stops it.
    asio::awaitable<ioError> write(asio::const_buffer buf);
    // A second close fails harmlessly.
    ioError close();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

    ioError setReadDeadline(deadline d);
    ioError setWriteDeadline(deadline d);
    ioError setDeadline(deadline d);

    // Bytes that later reads hand out before anything from the socket (what a
    // buffered reader took in past the end of its line).
    void unread(std::string bytes);
    bool hasUnread() const { return !unread_.empty(); }
    bool hasDeadline() const { return readDeadline_ || writeDeadline_; }

    const std::string& remoteAddress() const { return remote_; }
    const std::string& localAddress() const { return local_; }
    // For the relay's readiness waits and zero-copy moves.
    asio::ip::tcp::socket& socket() { return socket_; }
    int nativeHandle() const { return fd_; }

private:
    ioError failure(const char* op, const char* call, const std::error_code& ec) const;
    ioError opFailure(const char* op, const std::string& cause) const;
    std::size_t takeUnread(asio::mutable_buffer buf);  // moves handed-back bytes into buf

    asio::ip::tcp::socket socket_;
    int fd_;
    std::string local_;
    std::string remote_;
    std::string unread_;
    deadline readDeadline_;
    deadline writeDeadline_;
    std::atomic<bool> closed_{false};
};

}  // namespace plix
