// The counters: each thread's own set, summed over live and ended threads.
#include "metrics/counters.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <thread>
#include <vector>

namespace plix::metrics {
namespace {

using namespace std::chrono_literals;

std::uint64_t delta(const totals& before, slot s) { return value(sum(), s) - value(before, s); }

// Threads that have ended and threads still running are all in the sum,
// while a reader sums over and over as they count.
TEST(Counters, SumOverLiveAndEndedThreadsWhileTheyCount) {
    const totals before = sum();
    constexpr int threads = 6, perThread = 20000;
    std::latch counted(threads), release(1);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        std::uint64_t last = 0;
        for (int i = 0; i < 100000 && !done.load(); ++i) {
            const std::uint64_t now = delta(before, slot::bytesSenderToReceiver);
            EXPECT_GE(now, last);  // a counter never goes back
            last = now;
        }
    });
    std::vector<std::thread> counting;
    for (int t = 0; t < threads; ++t)
        counting.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) add(slot::bytesSenderToReceiver, 3);
            add(slot::connectionsAccepted);
            counted.count_down();
            if (t % 2 == 0) release.wait();  // half of them still run when the sum is read
        });
    for (int t = 1; t < threads; t += 2) counting[t].join();
    counted.wait();
    EXPECT_EQ(delta(before, slot::bytesSenderToReceiver), 3u * threads * perThread);
    EXPECT_EQ(delta(before, slot::connectionsAccepted), std::uint64_t(threads));
    release.count_down();
    for (int t = 0; t < threads; t += 2) counting[t].join();
    done = true;
    reader.join();
    EXPECT_EQ(delta(before, slot::bytesSenderToReceiver), 3u * threads * perThread);
}

// A gauge raised on one thread and lowered on another sums to what is
// left up, and is never shown below 0.
TEST(Counters, GaugeUpOnOneThreadDownOnAnother) {
    const std::int64_t before = gauge(sum(), slot::partiesWaiting);
    std::thread([] {
        for (int i = 0; i < 5; ++i) add(slot::partiesWaiting);
    }).join();
    std::thread([] {
        for (int i = 0; i < 3; ++i) subtract(slot::partiesWaiting);
    }).join();
    EXPECT_EQ(gauge(sum(), slot::partiesWaiting), before + 2);

    totals t{};
    t[std::size_t(slot::pairsRelaying)] = ~std::uint64_t(0);  // -1: a decrement read before its increment
    EXPECT_EQ(gauge(t, slot::pairsRelaying), 0);
}

// A wait lands in the first bucket whose bound it does not exceed.
TEST(Counters, PairingWaitBuckets) {
    struct wait {
        std::chrono::steady_clock::duration d;
        std::size_t bucket;
    };
    const wait cases[] = {
        {0s, 0}, {50ms, 0}, {51ms, 1}, {1s, 2}, {9999ms, 5}, {300s, 9}, {301s, 10}, {1h, 10},
    };
    for (const auto& c : cases) {
        const totals before = sum();
        observePairingWait(c.d);
        const totals after = sum();
        for (std::size_t i = 0; i <= pairingWaitBounds.size(); ++i)
            EXPECT_EQ(pairingWaitBucket(after, i) - pairingWaitBucket(before, i), i == c.bucket ? 1u : 0u)
                << "wait " << std::chrono::duration<double>(c.d).count() << " s, bucket " << i;
        EXPECT_EQ(value(after, slot::pairingWaitCount) - value(before, slot::pairingWaitCount), 1u);
        EXPECT_EQ(value(after, slot::pairingWaitMicroseconds) - value(before, slot::pairingWaitMicroseconds),
                  std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(c.d).count()));
    }
}

}  // namespace
}  // namespace plix::metrics
