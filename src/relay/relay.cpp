#include "relay/relay.hpp"

#include "platform/limits.hpp"
#include "platform/log.hpp"
#include "relay/pipe_pool.hpp"
#include "messages/texts.hpp"

#include <asio/bind_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>

namespace plix {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr unsigned spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// One direction of a relay: what it holds between its steps.
struct direction {
    direction(Conn& dst, Conn& src) : dst(dst), src(src) {}

    Conn& dst;
    Conn& src;
    std::optional<kernelPipe> pipe;  // held only while bytes sit in it
    std::size_t inPipe = 0;          // bytes in the pipe not yet written to dst
    bool spliceWorks = true;
    bool ended = false;
};

// A relay between two connections. An idle direction is no more than a
// readiness wait whose handler holds the session; every step of both
// directions runs on the session's executor.
struct relaySession {
    relaySession(const asio::any_io_executor& ex, pipePool& pipes, std::shared_ptr<Conn> l, std::shared_ptr<Conn> r,
                 std::function<void(Conn&, Conn&)> e)
        : ex(ex), pipes(pipes), local(std::move(l)), remote(std::move(r)), ended(std::move(e)) {}

    asio::any_io_executor ex;
    pipePool& pipes;
    std::shared_ptr<Conn> local;
    std::shared_ptr<Conn> remote;
    std::function<void(Conn&, Conn&)> ended;
    direction toRemote{*remote, *local};
    direction toLocal{*local, *remote};
    std::atomic<int> running{2};
};

using sessionPtr = std::shared_ptr<relaySession>;

void copyBytes(const sessionPtr& s, direction& d);

// A direction has ended; once both have, the end line.
void finish(relaySession& s, direction& d) {
    if (d.ended) return;
    d.ended = true;
    if (d.pipe) s.pipes.discard(*d.pipe);  // bytes may still sit in it
    d.pipe.reset();
    if (s.running.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    logf(texts::relayClosed, s.local->remoteAddress(), s.remote->remoteAddress());
    if (s.ended) s.ended(*s.local, *s.remote);
}

// Runs one step of d; an exception (a fault of the server) ends the direction.
template <class Step>
void guarded(const sessionPtr& s, direction& d, Step step) {
    try {
        step();
    } catch (...) {
        logEscaped("copyBytes", std::current_exception());
        finish(*s, d);
    }
}

// One chunk through a buffer of its own. Returns false once the direction has ended.
asio::awaitable<bool> bufferedChunk(Conn& dst, Conn& src) {
    auto buf = std::make_unique<char[]>(relayBufferSize);
    auto [n, readErr] = co_await src.read(asio::buffer(buf.get(), relayBufferSize));
    if (n > 0 && co_await dst.write(asio::buffer(buf.get(), n))) co_return false;
    co_return !readErr;
}

// For bytes handed back to src, for connections with deadlines, and where no
// pipe can be had or splice is not supported.
void bufferRound(const sessionPtr& s, direction& d) {
    asio::co_spawn(s->ex, bufferedChunk(d.dst, d.src), [s, &d](std::exception_ptr e, bool more) {
        if (e) logEscaped("copyBytes", e);
        if (e || !more) return finish(*s, d);
        guarded(s, d, [&] { copyBytes(s, d); });
    });
}

void moveThroughPipe(const sessionPtr& s, direction& d);

// Writes what sits in the pipe to dst. False when the direction has to wait
// for dst (and goes on by itself once dst takes more) or has ended.
bool drainPipe(const sessionPtr& s, direction& d) {
    while (d.inPipe > 0) {
        ssize_t m = ::splice(d.pipe->readEnd, nullptr, d.dst.nativeHandle(), nullptr, d.inPipe, spliceFlags);
        if (m > 0) {
            d.inPipe -= static_cast<std::size_t>(m);
            continue;
        }
        if (m < 0 && errno == EINTR) continue;
        if (m < 0 && errno == EAGAIN) {
            d.dst.socket().async_wait(asio::socket_base::wait_write,
                                      asio::bind_executor(s->ex, [s, &d](const std::error_code& ec) {
                                          if (ec) return finish(*s, d);
                                          guarded(s, d, [&] {
                                              if (drainPipe(s, d)) moveThroughPipe(s, d);
                                          });
                                      }));
            return false;
        }
        finish(*s, d);  // the write failed with bytes still in the pipe
        return false;
    }
    return true;
}

// Moves what src has ready through a pipe into dst.
void moveThroughPipe(const sessionPtr& s, direction& d) {
    auto& pool = s->pipes;
    for (;;) {
        ssize_t n = ::splice(d.src.nativeHandle(), nullptr, d.pipe->writeEnd, nullptr, relayBufferSize, spliceFlags);
        if (n <= 0) {
            const int err = n < 0 ? errno : 0;
            pool.give(*d.pipe);
            d.pipe.reset();
            if (n == 0 || (err != EAGAIN && err != EINTR && err != EINVAL && err != ENOSYS))
                return finish(*s, d);  // end of stream, or the read failed
            if (err == EINVAL || err == ENOSYS) d.spliceWorks = false;
            return copyBytes(s, d);
        }
        d.inPipe = static_cast<std::size_t>(n);
        if (!drainPipe(s, d)) return;
    }
}

// The next round of d: it waits for src to be readable before it takes a pipe
// or a buffer, so that an idle direction holds neither.
void copyBytes(const sessionPtr& s, direction& d) {
    if (d.src.hasUnread() || d.src.hasDeadline() || d.dst.hasDeadline()) return bufferRound(s, d);
    d.src.socket().async_wait(asio::socket_base::wait_read, asio::bind_executor(s->ex, [s, &d](const std::error_code& ec) {
                                  if (ec) return finish(*s, d);
                                  guarded(s, d, [&] {
                                      if (d.spliceWorks) d.pipe = s->pipes.take();
                                      if (d.pipe) return moveThroughPipe(s, d);
                                      bufferRound(s, d);
                                  });
                              }));
}

}  // namespace

void startRelay(const asio::any_io_executor& ex, pipePool& pipes, std::shared_ptr<Conn> local,
                std::shared_ptr<Conn> remote, std::function<void(Conn&, Conn&)> ended) {
    auto s = std::make_shared<relaySession>(ex, pipes, std::move(local), std::move(remote), std::move(ended));
    asio::dispatch(ex, [s] {
        guarded(s, s->toRemote, [&] { copyBytes(s, s->toRemote); });
        guarded(s, s->toLocal, [&] { copyBytes(s, s->toLocal); });
    });
}

asio::awaitable<void> relay(pipePool& pipes, std::shared_ptr<Conn> local, std::shared_ptr<Conn> remote) {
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
