#include "pairing/registry.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace plix {

// Ticks keep their phase from the start; ticks that fall due while a sweep
// runs are not queued up: at most one waits.
asio::awaitable<void> registry::reaper(steadyClock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = steadyClock::now() + period;
    for (;;) {
        timer.expires_at(next);
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        auto now = steadyClock::now();
        sweep(now);
        next += period;
        if (next <= now) {
            while (next + period <= now) next += period;
        }
    }
}

}  // namespace plix
