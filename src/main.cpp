// plix-relay: start-up, the accept loop and the threads that run the server.
#include "cmdline.hpp"
#include "conn/handler.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "pairing/registry.hpp"
#include "platform/net_text.hpp"
#include "relay/pipe_pool.hpp"
#include "texts.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace plix {
namespace {

constexpr auto firstAcceptPause = std::chrono::milliseconds(5);
constexpr auto maxAcceptPause = std::chrono::seconds(1);

void raiseOpenFilesLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

bool setIntOption(int fd, int level, int name, int value) {
    return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// Failures are ignored; after a failing keep-alive option the later ones are skipped.
void setConnOptions(int fd) {
    setIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
    setIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, 1) && setIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, 15) &&
        setIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, 15) && setIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, 9);
}

// Logs an exception that escaped a task; one that escaped the accept loop or
// the sweep ends the process, which has stopped doing its work.
auto reportEscape(const char* task, bool fatal) {
    return [task, fatal](std::exception_ptr e) {
        logEscaped(task, e);
        if (e && fatal) {
            logFlush();
            std::abort();
        }
    };
}

// Accepts for ever. Interrupted calls and connections aborted before accept are
// retried at once; any other failure, of accept or of registering the new
// socket with the event loop (whose descriptor is then closed), is logged and
// retried after a pause that doubles from 5 ms up to 1 s, so that running out
// of descriptors neither spins a core nor floods the log. A success resets the
// pause. The remote address is the one accept gives: it stays known for a
// client that resets before its connection is taken from the queue.
asio::awaitable<void> acceptLoop(asio::io_context& ioc, int listenFd) {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    getsockname(listenFd, reinterpret_cast<sockaddr*>(&local), &len);
    const auto protocol = local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    const std::string localText = addressText(reinterpret_cast<sockaddr*>(&local));

    asio::ip::tcp::acceptor acceptor(co_await asio::this_coro::executor, protocol, listenFd);
    asio::steady_timer pauseTimer(acceptor.get_executor());
    steadyClock::duration pause = firstAcceptPause;
    constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
    auto backOff = [&](const std::string& cause) -> asio::awaitable<void> {
        logf(texts::acceptError, opError("accept", localText, "", cause));
        pauseTimer.expires_after(pause);
        co_await pauseTimer.async_wait(asTuple);
        pause = std::min<steadyClock::duration>(pause * 2, maxAcceptPause);
    };
    for (;;) {
        sockaddr_storage remote{};
        socklen_t remoteLen = sizeof remote;
        int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&remote), &remoteLen, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            setConnOptions(fd);
            auto strand = asio::make_strand(ioc);
            asio::ip::tcp::socket socket(strand);
            std::error_code ec;
            socket.assign(protocol, fd, ec);  // registers it with the event loop, which may fail
            if (ec) {
                ::close(fd);
                co_await backOff(sysCause("epoll_ctl", ec.value()));
                continue;
            }
            pause = firstAcceptPause;
            auto conn = std::make_shared<Conn>(std::move(socket), addressText(reinterpret_cast<sockaddr*>(&remote)));
            asio::co_spawn(strand, handleConn(std::move(conn)), reportEscape("handleConn", false));
            continue;
        }
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            co_await acceptor.async_wait(asio::socket_base::wait_read, asTuple);
            continue;
        }
        if (err == EINTR || err == ECONNABORTED) continue;
        if (err == EMFILE || err == ENFILE) pipePool::shared().trim();  // idle pipes give way to connections
        co_await backOff(sysCause("accept4", err));
    }
}

}  // namespace
}  // namespace plix

int main(int argc, char** argv) {
    using namespace plix;
    (void)globalReg;  // created, empty, before anything else runs
    raiseOpenFilesLimit();
    std::signal(SIGPIPE, SIG_IGN);  // a write to a vanished peer fails with an error instead
    initLogZone();

    auto cl = parseCommandLine(std::vector<std::string>(argv, argv + argc));
    if (!cl.run) {
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, cl.output.data(), cl.output.size());
        return cl.exitCode;
    }

    auto listener = openListener(cl.listen);
    if (listener.fd < 0) {
        logf(texts::listenFailed, cl.listen, listener.error);
        logFlush();
        return 1;
    }
    logf(texts::listening, cl.listen);

    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    asio::io_context ioc(static_cast<int>(threads));
    asio::co_spawn(asio::make_strand(ioc), globalReg.reaper(), reportEscape("reaper", true));
    asio::co_spawn(asio::make_strand(ioc), acceptLoop(ioc, listener.fd), reportEscape("accept loop", true));

    std::vector<std::thread> pool;
    for (unsigned i = 1; i < threads; ++i) pool.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : pool) t.join();
}
