#include "platform/event.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

namespace plix {

void event::fire() {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
        std::lock_guard lock(mu_);
        if (fired_) return;
        fired_ = true;
        waiters.swap(waiters_);
    }
    // Each timer is touched only on its waiter's executor, where the wait began.
    for (auto& timer : waiters) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

bool event::fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

asio::awaitable<bool> event::wait(std::optional<timePoint> until) {
    auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                      until.value_or(timePoint::max()));
    {
        std::lock_guard lock(mu_);
        if (fired_) co_return true;
        waiters_.push_back(timer);
    }
    co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    if (fired_) co_return true;
    std::erase(waiters_, timer);
    co_return false;
}

}  // namespace plix
