#include "platform/event.hpp"

#include <asio/post.hpp>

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

std::shared_ptr<asio::steady_timer> event::subscribe(const asio::any_io_executor& ex, std::optional<timePoint> until) {
    std::lock_guard lock(mu_);
    if (fired_) return nullptr;
    return waiters_.emplace_back(std::make_shared<asio::steady_timer>(ex, until.value_or(timePoint::max())));
}

}  // namespace plix
