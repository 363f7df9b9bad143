#include "platform/event.hpp"

#include <asio/dispatch.hpp>

namespace plix {

void event::fire() {
    std::vector<std::shared_ptr<asio::steady_timer>> waiters;
    {
        std::lock_guard lock(mu_);
        if (fired_) return;
        fired_ = true;
        waiters.swap(waiters_);
    }
    // Each timer is touched only on its waiter's executor, where the wait began:
    // at once when that is this thread's (a pair on one event loop), else
    // posted there. Either way the waiter itself resumes later, never inside
    // fire(), whose caller may hold a lock.
    for (auto& timer : waiters) asio::dispatch(timer->get_executor(), [timer] { timer->cancel(); });
}

std::shared_ptr<asio::steady_timer> event::subscribe(const asio::any_io_executor& ex, std::optional<timePoint> until) {
    std::lock_guard lock(mu_);
    if (fired_) return nullptr;
    return waiters_.emplace_back(std::make_shared<asio::steady_timer>(ex, until.value_or(timePoint::max())));
}

}  // namespace plix
