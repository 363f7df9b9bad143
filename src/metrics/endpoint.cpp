/*
 * Serves scrapes from one background thread: open() turns a listening descriptor into an acceptor,
 * queues the accept loop and starts the thread. The loop spawns a coroutine per connection it
 * takes on, which reads the head, has responseFor build the answer and writes it. They share a
 * plain int count, which needs no lock because one thread runs them all.
 */
#include "metrics/endpoint.hpp"

#include "listener/listener.hpp"
#include "metrics/exposition.hpp"
#include "metrics/http.hpp"
#include "platform/log.hpp"
#include "platform/scope_exit.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <sys/socket.h>

namespace plix::metrics {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr auto acceptPause = std::chrono::milliseconds(100);

// One scrape: the request head, the response, the close; the whole of it
// within scrapeTimeout.
asio::awaitable<void> serveScrape(asio::ip::tcp::socket socket, int& active) {
    ++active;
    scopeExit done([&] { --active; });
    asio::steady_timer limit(socket.get_executor(), scrapeTimeout);
    // Progress does not restart this timer: a client sending one byte a second still loses its
    // connection after 10 seconds.
    limit.async_wait([&socket](const std::error_code& ec) {
        if (!ec) socket.close();  // ends the read or write under way
    });
    std::string head;
    auto [readErr, n] =
        co_await asio::async_read_until(socket, asio::dynamic_buffer(head, maxRequestHead), "\r\n\r\n", asTuple);
    // A head that fills maxRequestHead without a blank line also ends here, with no response.
    if (readErr) co_return;
    const std::string response = responseFor(std::string_view(head).substr(0, n), scrapeText);
    auto [writeErr, written] = co_await asio::async_write(socket, asio::buffer(response), asTuple);
    if (!writeErr) socket.shutdown(asio::socket_base::shutdown_send, writeErr);
}

asio::awaitable<void> acceptScrapes(asio::ip::tcp::acceptor acceptor, int& active) {
    asio::steady_timer pause(acceptor.get_executor());
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asTuple);
        if (ec) {  // out of descriptors, say: try again a little later
            pause.expires_after(acceptPause);
            co_await pause.async_wait(asTuple);
            continue;
        }
        if (active >= maxScrapes) continue;  // the socket closes as it goes
        asio::co_spawn(acceptor.get_executor(), serveScrape(std::move(socket), active),
                       reportEscape("metrics scrape", false));
    }
}

}  // namespace

// The join comes before the members go, so no thread is still running ioc_ then. Coroutines left
// suspended are destroyed with ioc_, and their scope exits still decrement active_, which is
// declared before ioc_ and so outlives it.
endpoint::~endpoint() {
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string endpoint::open(const std::string& addr) {
    listenResult listener = openListener(addr);
    if (listener.fd < 0) return listener.error;
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local), &len);
    const auto protocol = local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    asio::ip::tcp::acceptor acceptor(ioc_, protocol, listener.fd);
    // Queued before the thread starts, since run() returns at once when it finds no work.
    asio::co_spawn(ioc_, acceptScrapes(std::move(acceptor), active_), reportEscape("metrics endpoint", false));
    thread_ = std::thread([this] { ioc_.run(); });
    return "";
}

}  // namespace plix::metrics
