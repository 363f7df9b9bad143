// The relay's own figures, counted where they happen and summed when read.
//
// Each thread counts into a set of its own (an event loop is one thread), so
// counting takes no lock and shares no cache line with another thread: a
// relaxed load and store of one of the thread's own slots. Reading (a scrape,
// from a thread of its own) sums every thread's set, and what the threads
// that have ended left behind. Gauges are counted up and down, possibly on
// different threads: only their sum means anything.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace plix::metrics {

// The upper bounds, in seconds, of the buckets of how long a code's first
// party waited for its partner (beyond the last, the +Inf bucket).
inline constexpr std::array<double, 10> pairingWaitBounds = {0.05, 0.25, 1, 2.5, 5, 10, 30, 60, 120, 300};

enum class slot : std::uint8_t {
    connectionsAccepted,
    // Hellos by outcome: one of these per connection that got as far.
    helloPaired,
    helloInvalidJson,
    helloBadRole,
    helloBadCode,
    helloRoleTaken,
    helloPairingTimeout,
    helloTimeout,  // no whole hello line in time
    helloFailed,  // the connection ended or failed, or the line grew too long, before a whole hello
    partiesWaiting,  // gauge: codes whose first party waits
    pairsRelaying,  // gauge
    pairsRelayed,  // relays that have ended
    bytesSenderToReceiver,
    bytesReceiverToSender,
    codesExpired,
    acceptBackoffs,
    acceptBackoffMicroseconds,
    logLinesDropped,
    pairingWaitCount,
    pairingWaitMicroseconds,
    pairingWaitBucket,  // the first of pairingWaitBounds.size() + 1 buckets, not cumulative
};

inline constexpr std::size_t slotCount = std::size_t(slot::pairingWaitBucket) + pairingWaitBounds.size() + 1;

// Adds n to the calling thread's own slot s.
void add(slot s, std::uint64_t n = 1);
// Takes one off a gauge.
inline void subtract(slot s) { add(s, ~std::uint64_t(0)); }
// Counts one pairing whose first party waited d.
void observePairingWait(std::chrono::steady_clock::duration d);
// Counts one back-off of the accept loop, pausing for d.
void observeAcceptBackoff(std::chrono::steady_clock::duration d);

// Every slot summed over all threads, past and present. A gauge's sum is
// two's complement: read it through gauge().
using totals = std::array<std::uint64_t, slotCount>;
totals sum();

inline std::uint64_t value(const totals& t, slot s) { return t[std::size_t(s)]; }
// A gauge's sum; never below 0, which a read between an increment on one
// thread and its decrement on another could otherwise show for a moment.
std::int64_t gauge(const totals& t, slot s);
// The count of bucket i of the pairing waits (i up to pairingWaitBounds.size(), the +Inf one).
inline std::uint64_t pairingWaitBucket(const totals& t, std::size_t i) {
    return t[std::size_t(slot::pairingWaitBucket) + i];
}

}  // namespace plix::metrics
