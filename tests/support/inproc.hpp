// Helpers for tests that run the server's pieces inside the test process.
#pragma once

#include "conn/server_context.hpp"
#include "platform/conn.hpp"
#include "support/client.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace plix::test {

// An io_context run by two threads for the fixture's lifetime, as the server runs it.
class ioThreads {
public:
    explicit ioThreads(int threads = 2);
    ~ioThreads();
    asio::io_context& context() { return ioc_; }

private:
    asio::io_context ioc_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// A connected loopback TCP pair: the server side as a Conn on its own strand,
// the client side as a blocking test client.
struct connPair {
    std::shared_ptr<Conn> conn;
    std::unique_ptr<client> peer;
};
connPair makeConnPair(asio::io_context& ioc);

// The server's accept loop in miniature: every connection to 127.0.0.1:port()
// gets a handleConn task on its own strand, sharing `server`.
class inprocServer {
public:
    inprocServer(asio::io_context& ioc, serverContext& server);
    ~inprocServer();
    std::uint16_t port() const { return port_; }
    std::unique_ptr<client> dial() const { return std::make_unique<client>("127.0.0.1", port_); }

private:
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
};

// Sends stderr (where the log goes) to a temporary file while it lives.
class stderrCapture {
public:
    stderrCapture();
    ~stderrCapture();
    std::string text() const;
    int count(const std::string& needle) const;
    // Waits until a line containing needle has been logged.
    bool waitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

private:
    int saved_ = -1;
    std::string path_;
};

// Runs a coroutine on its own strand and waits for its result.
template <class Awaitable>
auto runOn(asio::io_context& ioc, Awaitable&& a);

}  // namespace plix::test

#include "support/inproc_impl.hpp"
