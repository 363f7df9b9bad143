#include "relay/relay.hpp"

#include "limits.hpp"
#include "log.hpp"
#include "relay/pipe_pool.hpp"
#include "texts.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <memory>

namespace plix {

namespace {

constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr unsigned spliceFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

enum class round { more, ended, unsupported };

// Moves what src has ready through a pipe into dst, waiting for dst to take
// it. The pipe holds at most relayBufferSize bytes.
asio::awaitable<round> spliceRound(Conn& dst, Conn& src, kernelPipe pipe) {
    auto& pool = pipePool::shared();
    for (;;) {
        ssize_t n = ::splice(src.nativeHandle(), nullptr, pipe.writeEnd, nullptr, relayBufferSize, spliceFlags);
        if (n <= 0) {
            const int err = n < 0 ? errno : 0;
            pool.give(pipe);
            if (n < 0 && (err == EAGAIN || err == EINTR)) co_return round::more;
            if (n < 0 && (err == EINVAL || err == ENOSYS)) co_return round::unsupported;
            co_return round::ended;  // end of stream, or the read failed
        }
        for (auto left = static_cast<std::size_t>(n); left > 0;) {
            ssize_t m = ::splice(pipe.readEnd, nullptr, dst.nativeHandle(), nullptr, left, spliceFlags);
            if (m > 0) {
                left -= static_cast<std::size_t>(m);
                continue;
            }
            if (m < 0 && errno == EINTR) continue;
            if (m < 0 && errno == EAGAIN) {
                auto [ec] = co_await dst.socket().async_wait(asio::socket_base::wait_write, asTuple);
                if (!ec) continue;
            }
            pool.discard(pipe);  // the write failed with bytes still in the pipe
            co_return round::ended;
        }
    }
}

// One chunk through a buffer of its own, for bytes handed back to src, for
// connections with deadlines, and where no pipe can be had or splice is not
// supported. Returns false once the direction has ended.
asio::awaitable<bool> bufferRound(Conn& dst, Conn& src) {
    auto buf = std::make_unique<char[]>(relayBufferSize);
    auto [n, readErr] = co_await src.read(asio::buffer(buf.get(), relayBufferSize));
    if (n > 0 && co_await dst.write(asio::buffer(buf.get(), n))) co_return false;
    co_return !readErr;
}

}  // namespace

// Each direction waits for readability before it takes a pipe or a buffer, so
// an idle pair holds neither.
asio::awaitable<void> copyBytes(Conn& dst, Conn& src) {
    bool spliceWorks = true;
    for (;;) {
        if (src.hasUnread() || src.hasDeadline() || dst.hasDeadline()) {
            if (!co_await bufferRound(dst, src)) co_return;
            continue;
        }
        auto [ec] = co_await src.socket().async_wait(asio::socket_base::wait_read, asTuple);
        if (ec) co_return;
        std::optional<kernelPipe> pipe = spliceWorks ? pipePool::shared().take() : std::nullopt;
        if (!pipe) {
            if (!co_await bufferRound(dst, src)) co_return;
            continue;
        }
        switch (co_await spliceRound(dst, src, *pipe)) {
            case round::more: break;
            case round::ended: co_return;
            case round::unsupported: spliceWorks = false; break;
        }
    }
}

namespace {

struct relayJoin {
    std::shared_ptr<Conn> local;
    std::shared_ptr<Conn> remote;
    std::function<void(Conn&, Conn&)> ended;
    std::atomic<int> running{2};
};

}  // namespace

void startRelay(const asio::any_io_executor& ex, std::shared_ptr<Conn> local, std::shared_ptr<Conn> remote,
                std::function<void(Conn&, Conn&)> ended) {
    auto join = std::make_shared<relayJoin>();
    join->local = std::move(local);
    join->remote = std::move(remote);
    join->ended = std::move(ended);
    auto directionEnded = [join](std::exception_ptr e) {
        logEscaped("copyBytes", e);
        if (join->running.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        logf(texts::relayClosed, join->local->remoteAddress(), join->remote->remoteAddress());
        if (join->ended) join->ended(*join->local, *join->remote);
    };
    asio::co_spawn(ex, copyBytes(*join->remote, *join->local), directionEnded);
    asio::co_spawn(ex, copyBytes(*join->local, *join->remote), directionEnded);
}

asio::awaitable<void> relay(std::shared_ptr<Conn> local, std::shared_ptr<Conn> remote) {
    auto ex = co_await asio::this_coro::executor;
    struct joinState {
        explicit joinState(const asio::any_io_executor& ex) : ended(ex, steadyClock::time_point::max()) {}
        asio::steady_timer ended;
        std::atomic<bool> done{false};
    };
    auto join = std::make_shared<joinState>(ex);
    startRelay(ex, std::move(local), std::move(remote), [join](Conn&, Conn&) {
        join->done = true;
        asio::post(join->ended.get_executor(), [join] { join->ended.cancel(); });
    });
    while (!join->done) co_await join->ended.async_wait(asTuple);
}

}  // namespace plix
