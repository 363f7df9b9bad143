// Conn: one accepted TCP connection.
//
// Reads and writes are coroutines; at most one read and one write run at a
// time, from the connection's handler. The relay, which comes after, moves
// bytes through forRelay() instead, on the strand that runs both its
// directions. Deadlines are absolute instants on the steady clock and stay in
// force until changed; an operation with no deadline waits on no timer.
// close() may be called from any task: it marks the connection closed and
// shuts the socket down, which wakes any blocked read or write, and the
// relay's waits; the descriptor itself is released when the last owner drops
// the Conn.
//
// A connection belongs to one event loop (an io_context run by one thread)
// at a time; moveToLoopOf() hands it to another one.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace plix {

using steadyClock = std::chrono::steady_clock;

// The outcome of a network operation: no error, or a failure and its text.
struct ioError {
    std::string text;  // empty: no error
    bool eof = false;  // the peer's orderly end of stream ("EOF")

    explicit operator bool() const { return !text.empty(); }
};

class Conn {
public:
    using deadline = std::optional<steadyClock::time_point>;

    struct readResult {
        std::size_t n = 0;
        ioError err;
    };

    // From the accept loop, what it knows of the socket: its protocol, the
    // peer's address text as accept gave it, which stays known after a
    // reset, and the local one when the listener's address is specific ("":
    // it is asked of the socket). Without them all three are asked of it.
    explicit Conn(asio::ip::tcp::socket socket);
    Conn(asio::ip::tcp::socket socket, asio::ip::tcp protocol, std::string remote, std::string local);
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn();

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

    const std::string& remoteAddress() const { return remote_; }
    // Replaces the remote address text with that of the client a trusted
    // proxy names, before anything has used it.
    void setRemoteAddress(std::string text) { remote_ = std::move(text); }
    // The peer's address as the socket has it now; family AF_UNSPEC when it
    // cannot be read.
    sockaddr_storage peerAddress() const;
    const std::string& localAddress() const { return local_; }
    // The connection's event loop (or strand), where its operations run.
    asio::any_io_executor executor() { return socket_.get_executor(); }

    // Counts the connection in `load` (its event loop's count of
    // connections, if any) for as long as it lives there.
    void countOn(std::atomic<int>* load);
    // Moves the socket to the event loop of host's socket, and the count with
    // it, so that from then on it runs on host's thread: the descriptor
    // leaves its event loop and joins host's. Nothing may wait on the socket,
    // and the caller must be on its current thread. Where both already share
    // one event loop, nothing changes. On failure the connection is closed.
    ioError moveToLoopOf(Conn& host);

    // The relay's way to the socket, which bypasses read() and write(): the
    // socket for readiness waits and its descriptor for splice(2) and
    // non-blocking send and recv. The relay takes it at its start, once the
    // stages are over and have cleared both deadlines, for it arms no timer.
    // close() still ends the relay's waits and moves, through the shutdown.
    struct rawSocket {
        asio::ip::tcp::socket& socket;
        int fd;
    };
    rawSocket forRelay();

private:
    ioError failure(const char* op, const char* call, const std::error_code& ec) const;
    ioError opFailure(const char* op, const std::string& cause) const;

    asio::ip::tcp::socket socket_;
    asio::ip::tcp protocol_;
    int fd_;
    std::string local_;
    std::string remote_;
    deadline readDeadline_;
    deadline writeDeadline_;
    std::atomic<bool> closed_{false};
    std::atomic<int>* load_ = nullptr;
};

}  // namespace plix
