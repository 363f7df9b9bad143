// A blocking loopback TCP client for black-box tests. Every call has a time
// limit; running out of time on a read, a write or the connect fails the
// current test (ADD_FAILURE) and returns what there is, so no test hangs.
// Reads never take bytes past what they return: fd() may be used in between.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plix::test {

enum class connectFailure { failsTest, allowed };

class client {
public:
    // Connects to an IPv4 or IPv6 literal host ("::1" or "[::1]"), from the
    // literal address source when one is given.
    client(const std::string& host, std::uint16_t port, connectFailure onFailure = connectFailure::failsTest,
           std::chrono::milliseconds timeout = std::chrono::seconds(5), const std::string& source = "");
    ~client();  // closes (orderly)

    client(client&& other) noexcept;
    client& operator=(client&& other) noexcept;
    client(const client&) = delete;
    client& operator=(const client&) = delete;

    int fd() const { return fd_; }
    bool connected() const { return fd_ >= 0; }
    const std::string& connectError() const { return connectError_; }  // the system's text when not connected
    std::uint16_t localPort() const;

    // Sends all of bytes (MSG_NOSIGNAL); anything less fails the test.
    void send(std::string_view bytes, std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Sends what it can within timeout, stopping at an error; returns how many bytes went.
    std::size_t sendUpTo(std::string_view bytes, std::chrono::milliseconds timeout);

    // Up to and including the first LF. On end of stream or reset returns what
    // arrived; on timeout the same, and the test fails.
    std::string readLine(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // n bytes; on end of stream or reset fewer; on timeout fewer, and the test fails.
    std::string readExactly(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // True when the peer closes (end of stream or reset) within timeout;
    // bytes that arrive before are discarded.
    bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // True when nothing arrives and the connection stays open for the whole
    // duration. Bytes that arrive are left to be read.
    bool staysSilent(std::chrono::milliseconds duration);

    void shutdownWrite();
    void close();  // orderly close
    void resetClose();  // SO_LINGER 0, then close: the peer sees a reset

private:
    bool usable(const char* what);
    std::string where() const;

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::string connectError_;
};

// Sends "ping" from a to b and "pong" back: both directions of a relayed pair
// carry bytes. A byte missing or wrong fails the test.
void expectRelaysBothWays(client& a, client& b);

}  // namespace plix::test
