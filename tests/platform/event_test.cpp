// The event's wake-ups: a waiter resumes on its own loop, and only after
// fire() has returned (whose caller may hold a lock the waiter then takes),
// whether fire() runs on the waiter's thread or on another one.
#include "platform/event.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace plix {
namespace {

using namespace std::chrono_literals;

struct waitOutcome {
    bool woken = false;  // by fire(), not by the time limit
    bool afterFire = false;  // fire() had returned by then
    bool onItsLoop = false;
};

// Subscribes, tells `subscribed`, and waits.
asio::awaitable<waitOutcome> waitFor(event& e, asio::io_context& loop, const std::atomic<bool>& fireReturned,
                                     std::promise<void>& subscribed) {
    auto wake = e.subscribe(co_await asio::this_coro::executor, std::chrono::steady_clock::now() + 10s);
    subscribed.set_value();
    if (!wake) co_return waitOutcome{};
    auto [ec] = co_await wake->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    co_return waitOutcome{ec == asio::error::operation_aborted, fireReturned.load(),
                          loop.get_executor().running_in_this_thread()};
}

void fireThenMark(event& e, std::atomic<bool>& fireReturned) {
    e.fire();
    fireReturned = true;
}

TEST(Event, AWaiterOnTheFiringThreadResumesOnlyAfterFireHasReturned) {
    asio::io_context loop(1);
    event e;
    std::atomic<bool> fireReturned{false};
    std::promise<void> subscribed;
    auto outcome = asio::co_spawn(loop, waitFor(e, loop, fireReturned, subscribed), asio::use_future);
    asio::post(loop, [&] { fireThenMark(e, fireReturned); });  // runs once the waiter waits
    loop.run_for(5s);
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
    const waitOutcome o = outcome.get();
    EXPECT_TRUE(o.woken);
    EXPECT_TRUE(o.afterFire);
    EXPECT_TRUE(o.onItsLoop);
}

TEST(Event, AWaiterOnAnotherThreadIsWokenOnItsOwnLoop) {
    asio::io_context loop(1);
    auto work = asio::make_work_guard(loop);
    std::thread runner([&] { loop.run(); });
    event e;
    std::atomic<bool> fireReturned{false};
    std::promise<void> subscribed;
    auto outcome = asio::co_spawn(loop, waitFor(e, loop, fireReturned, subscribed), asio::use_future);
    ASSERT_EQ(subscribed.get_future().wait_for(5s), std::future_status::ready);
    fireThenMark(e, fireReturned);
    const auto status = outcome.wait_for(5s);
    work.reset();
    loop.stop();
    runner.join();
    ASSERT_EQ(status, std::future_status::ready);
    const waitOutcome o = outcome.get();
    EXPECT_TRUE(o.woken);
    EXPECT_TRUE(o.onItsLoop);
}

}  // namespace
}  // namespace plix
