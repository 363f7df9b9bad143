/*
 * Builds the in-process side of the tests: threads that run an io_context, connections served on
 * them, and a capture of what the log writes. Each accepted socket is bound to its own strand, and
 * its handler runs there, so one connection's work is never run by two threads at once. An
 * inprocServer must be destroyed while the io_context is still being run, since its destructor
 * waits for a task posted there.
 */
#include "support/inproc.hpp"

#include "conn/handler.hpp"
#include "platform/log.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <future>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace plix::test {

// The work guard keeps run() from returning while nothing is queued, so the threads may start
// before a test has posted anything.
ioThreads::ioThreads(int threads) : work_(asio::make_work_guard(ioc_)) {
    std::signal(SIGPIPE, SIG_IGN);  // as the server does at start-up
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
}

ioThreads::~ioThreads() {
    work_.reset();
    // Dropping the guard alone would leave run() waiting on pending operations such as an open
    // read; stop() makes it return regardless.
    ioc_.stop();
    for (auto& t : threads_) t.join();
}

connPair makeConnPair(asio::io_context& ioc) {
    int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address has port 0, so bind lets the kernel choose a port and getsockname reads it back
    // for the client.
    if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(lfd, 1) != 0 ||
        ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("loopback listener");
    connPair p;
    // Connecting before accept works on one thread because the kernel completes the handshake into
    // the listen backlog.
    p.peer = std::make_unique<client>("127.0.0.1", ntohs(addr.sin_port));
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    ::close(lfd);
    if (fd < 0) throw std::runtime_error("accept");
    p.conn = std::make_shared<Conn>(asio::ip::tcp::socket(asio::make_strand(ioc), asio::ip::tcp::v4(), fd));
    return p;
}

namespace {
asio::awaitable<void> acceptLoop(asio::ip::tcp::acceptor& acceptor, asio::io_context& ioc, serverContext& server) {
    for (;;) {
        // The strand becomes the accepted socket's executor and also runs handleConn, so the
        // socket's completions and its handler are serialized together.
        auto strand = asio::make_strand(ioc);
        auto [ec, socket] = co_await acceptor.async_accept(strand, asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        socket.set_option(asio::ip::tcp::no_delay(true));
        asio::co_spawn(strand, handleConn(std::make_shared<Conn>(std::move(socket)), server), asio::detached);
    }
}
}  // namespace

inprocServer::inprocServer(asio::io_context& ioc, serverContext& server)
    : acceptor_(asio::make_strand(ioc), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(acceptor_.get_executor(), acceptLoop(acceptor_, ioc, server), asio::detached);
}

inprocServer::~inprocServer() {
    std::promise<void> closed;
    // The accept loop uses the acceptor on this strand, so the close is posted there too; the
    // pending accept then ends with an error and the loop returns.
    asio::post(acceptor_.get_executor(), [&] {
        acceptor_.close();
        closed.set_value();
    });
    closed.get_future().wait();
}

stderrCapture::stderrCapture() {
    char name[] = "/tmp/plix-log-XXXXXX";
    int fd = ::mkstemp(name);
    path_ = name;
    // Text buffered so far belongs to the old stderr, so it is flushed before the descriptor is
    // redirected.
    logFlush();
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

stderrCapture::~stderrCapture() {
    logFlush();
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    std::string copy = text();
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, copy.data(), copy.size());  // keep the log visible in test output
    ::unlink(path_.c_str());
}

std::string stderrCapture::text() const {
    logFlush();
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

int stderrCapture::count(const std::string& needle) const {
    std::string all = text();
    int n = 0;
    // Matches do not overlap: "aa" is counted twice in "aaaa".
    for (auto pos = all.find(needle); pos != std::string::npos; pos = all.find(needle, pos + needle.size())) ++n;
    return n;
}

bool stderrCapture::waitFor(const std::string& needle, std::chrono::milliseconds timeout) const {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (count(needle) == 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace plix::test
