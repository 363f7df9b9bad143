#include "relay/relay.hpp"

#include "messages/texts.hpp"
#include "metrics/counters.hpp"
#include "platform/log.hpp"
#include "relay/direction.hpp"
#include "relay/pipe_pool.hpp"

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <memory>

namespace plix {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// A relay between two connections. An idle direction is no more than a
// readiness wait whose handler holds the session; every step of both
// directions runs on the session's executor.
struct relaySession {
    relaySession(const asio::any_io_executor& ex, pipePool& pipes, relayEnd l, relayEnd r,
                 std::function<void(Conn&, Conn&)> e)
        : ex(ex),
          pipes(pipes),
          local(std::move(l.conn)),
          remote(std::move(r.conn)),
          ended(std::move(e)),
          toRemote(remote->forRelay(), local->forRelay(), l.early, metrics::slot::bytesSenderToReceiver),
          toLocal(local->forRelay(), remote->forRelay(), r.early, metrics::slot::bytesReceiverToSender) {
        metrics::add(metrics::slot::pairsRelaying);
    }

    asio::any_io_executor ex;
    pipePool& pipes;
    std::shared_ptr<Conn> local;
    std::shared_ptr<Conn> remote;
    std::function<void(Conn&, Conn&)> ended;
    direction toRemote;
    direction toLocal;
    int running = 2;  // directions not ended yet; touched only on ex
};

using sessionPtr = std::shared_ptr<relaySession>;

// A direction has ended; once both have, the end line.
void finish(relaySession& s) {
    if (--s.running != 0) return;
    metrics::subtract(metrics::slot::pairsRelaying);
    metrics::add(metrics::slot::pairsRelayed);
    logf(texts::relayClosed, s.local->remoteAddress(), s.remote->remoteAddress());
    if (s.ended) s.ended(*s.local, *s.remote);
}

// Steps d on from the wait it asked for, which has completed with ec (none at
// the start), and arms the next one, whose handler steps it again. An
// exception (a fault of the server) ends the direction.
void copyBytes(const sessionPtr& s, direction& d, const std::error_code& ec) {
    try {
        const relayWait next = d.resume(s->pipes, ec);
        if (next == relayWait::none) return finish(*s);
        const auto what =
            next == relayWait::sourceReadable ? asio::socket_base::wait_read : asio::socket_base::wait_write;
        d.socketFor(next).async_wait(
            what, asio::bind_executor(s->ex, [s, &d](const std::error_code& ec) { copyBytes(s, d, ec); }));
    } catch (...) {
        logEscaped("copyBytes", std::current_exception());
        if (d.end(s->pipes)) finish(*s);
    }
}

}  // namespace

void startRelay(const asio::any_io_executor& ex, pipePool& pipes, relayEnd local, relayEnd remote,
                std::function<void(Conn&, Conn&)> ended) {
    auto s = std::make_shared<relaySession>(ex, pipes, std::move(local), std::move(remote), std::move(ended));
    asio::dispatch(ex, [s] {
        copyBytes(s, s->toRemote, {});
        copyBytes(s, s->toLocal, {});
    });
}

asio::awaitable<void> relay(pipePool& pipes, relayEnd local, relayEnd remote) {
    auto ex = co_await asio::this_coro::executor;
    struct joinState {
        explicit joinState(const asio::any_io_executor& ex) : ended(ex, steadyClock::time_point::max()) {}
        asio::steady_timer ended;
        bool done = false;
    };
    auto join = std::make_shared<joinState>(ex);
    startRelay(ex, pipes, std::move(local), std::move(remote), [join](Conn&, Conn&) {  // runs on ex
        join->done = true;
        join->ended.cancel();
    });
    while (!join->done) co_await join->ended.async_wait(asTuple);
}

}  // namespace plix
