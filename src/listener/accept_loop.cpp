#include "listener/accept_loop.hpp"

#include "conn/handler.hpp"
#include "listener/listener.hpp"
#include "messages/texts.hpp"
#include "metrics/counters.hpp"
#include "platform/log.hpp"
#include "platform/net_text.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace plix {

namespace {
constexpr auto firstAcceptPause = std::chrono::milliseconds(5);
constexpr auto maxAcceptPause = std::chrono::seconds(1);
}  // namespace

asio::awaitable<void> acceptLoop(ioContextPool& loops, int listenFd, serverContext& server) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &len);
    const auto protocol = local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    const std::string localText = addressText(reinterpret_cast<sockaddr*>(&local));
    // Every connection accepted on a specific address has that one as its
    // own; on a wildcard each is asked of its socket.
    const std::string connLocal = isWildcard(reinterpret_cast<sockaddr*>(&local)) ? "" : localText;
    // Accepted sockets inherit the listener's options: set there once, they
    // cost a connection no calls of its own.
    const bool inherited = setConnOptions(listenFd);

    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor, protocol, listenFd);
    asio::steady_timer pauseTimer(acceptor.get_executor());
    steadyClock::duration pause = firstAcceptPause;
    constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
    auto backOff = [&](const std::string& cause) -> asio::awaitable<void> {
        logf(texts::acceptError, opError("accept", localText, "", cause));
        metrics::observeAcceptBackoff(pause);
        pauseTimer.expires_after(pause);
        co_await pauseTimer.async_wait(asTuple);
        pause = std::min<steadyClock::duration>(pause * 2, maxAcceptPause);
    };
    for (;;) {
        sockaddr_storage remote{};
        socklen_t remoteLen = sizeof remote;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&remote), &remoteLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            metrics::add(metrics::slot::connectionsAccepted);
            if (!inherited) setConnOptions(fd);
            const std::size_t loop = loops.pickLoop();
            asio::ip::tcp::socket socket(loops.context(loop));
            std::error_code ec;
            socket.assign(protocol, fd, ec);  // registers it with the event loop, which may fail
            if (ec) {
                ::close(fd);
                co_await backOff(sysCause("epoll_ctl", ec.value()));
                continue;
            }
            pause = firstAcceptPause;
            auto conn = std::make_shared<Conn>(std::move(socket), protocol,
                                               addressText(reinterpret_cast<sockaddr*>(&remote)), connLocal);
            conn->countOn(&loops.load(loop));
            asio::co_spawn(loops.context(loop), handleConn(std::move(conn), server), reportEscape("handleConn", false));
            // What the connection set going runs before the next accept4: a
            // pair it completed has the waiting party's line still to write,
            // which then goes out before the accept4 that finds nothing and
            // the wait re-armed on the listener.
            co_await asio::post(acceptor.get_executor(), asTuple);
            continue;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            co_await acceptor.async_wait(asio::socket_base::wait_read, asTuple);
            continue;
        }
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EMFILE || err == ENFILE) server.pipes.trim();  // idle pipes give way to connections
        co_await backOff(sysCause("accept4", err));
    }
}

}  // namespace plix
