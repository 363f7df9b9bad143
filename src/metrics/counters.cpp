#include "metrics/counters.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace plix::metrics {

namespace {

using std::memory_order_relaxed;

// One thread's slots, on cache lines of their own. Only their thread writes
// them; a reader loads them.
struct alignas(64) threadSet {
    std::array<std::atomic<std::uint64_t>, slotCount> v{};
};

// Every live thread's set, and the sums that ended threads left.
struct allSets {
    std::mutex mu;
    std::vector<const threadSet*> live;
    totals retired{};
};

allSets& sets() {
    static allSets& s = *new allSets;  // never destroyed: threads may count until the process ends
    return s;
}

// A thread's set, listed while the thread lives; its sums stay when it ends.
struct listedSet {
    listedSet() {
        std::lock_guard lock(sets().mu);
        sets().live.push_back(&set);
    }
    ~listedSet() {
        auto& s = sets();
        std::lock_guard lock(s.mu);
        for (std::size_t i = 0; i < slotCount; ++i) s.retired[i] += set.v[i].load(memory_order_relaxed);
        s.live.erase(std::find(s.live.begin(), s.live.end(), &set));
    }
    threadSet set;
};

constinit thread_local threadSet* mine = nullptr;

threadSet& own() {
    if (!mine) {
        thread_local listedSet listed;
        mine = &listed.set;
    }
    return *mine;
}

void addAt(std::size_t i, std::uint64_t n) {
    auto& a = own().v[i];
    a.store(a.load(memory_order_relaxed) + n, memory_order_relaxed);  // written by this thread alone
}

std::uint64_t micros(std::chrono::steady_clock::duration d) {
    return static_cast<std::uint64_t>(std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
}

}  // namespace

void add(slot s, std::uint64_t n) { addAt(std::size_t(s), n); }

void observePairingWait(std::chrono::steady_clock::duration d) {
    const double seconds = std::chrono::duration<double>(d).count();
    const auto bound = std::lower_bound(pairingWaitBounds.begin(), pairingWaitBounds.end(), seconds);
    addAt(std::size_t(slot::pairingWaitBucket) + std::size_t(bound - pairingWaitBounds.begin()), 1);
    add(slot::pairingWaitCount);
    add(slot::pairingWaitMicroseconds, micros(d));
}

void observeAcceptBackoff(std::chrono::steady_clock::duration d) {
    add(slot::acceptBackoffs);
    add(slot::acceptBackoffMicroseconds, micros(d));
}

totals sum() {
    auto& s = sets();
    std::lock_guard lock(s.mu);
    totals t = s.retired;
    for (const threadSet* set : s.live)
        for (std::size_t i = 0; i < slotCount; ++i) t[i] += set->v[i].load(memory_order_relaxed);
    return t;
}

std::int64_t gauge(const totals& t, slot s) { return std::max<std::int64_t>(0, static_cast<std::int64_t>(value(t, s))); }

}  // namespace plix::metrics
