// event: a one-shot signal that coroutines on other strands can wait for.
// It carries no value; once fired it stays fired and releases every waiter.
// A waiter must run on a strand (or a single-threaded executor): the wake-up
// runs on the waiter's own executor, and never inside fire().
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace plix {

class event {
public:
    using timePoint = std::chrono::steady_clock::time_point;

    void fire();

    // Wakes the caller's strand when the event fires or `until` passes: the
    // returned timer's wait completes then. None when it has fired already.
    // Waiting is left to the caller, which needs no coroutine frame for it:
    //     if (auto wake = e.subscribe(co_await asio::this_coro::executor))
    //         co_await wake->async_wait(...);
    std::shared_ptr<asio::steady_timer> subscribe(const asio::any_io_executor& ex,
                                                  std::optional<timePoint> until = std::nullopt);

private:
    std::mutex mu_;
    bool fired_ = false;
    std::vector<std::shared_ptr<asio::steady_timer>> waiters_;
};

}  // namespace plix
