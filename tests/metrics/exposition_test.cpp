// The metric families as a scrape shows them, in Prometheus's text format.
#include "metrics/exposition.hpp"

#include <prometheus/text_serializer.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include <unistd.h>

namespace plix::metrics {
namespace {

// Goes through the library's own serializer, so the tests compare the text a scrape receives
// rather than the family structures behind it.
std::string text(const totals& t, descriptorUse fds) {
    std::ostringstream out;
    prometheus::TextSerializer().Serialize(out, families(t, fds));
    return out.str();
}

TEST(Exposition, EveryMetricInTextFormat) {
    // The totals are zeroed and filled by hand instead of through the live counters, so counts
    // left by other tests in the process can't reach the expected text.
    totals t{};
    auto set = [&](slot s, std::uint64_t v) { t[std::size_t(s)] = v; };
    set(slot::connectionsAccepted, 11);
    set(slot::helloPaired, 4);
    set(slot::helloInvalidJson, 1);
    set(slot::helloBadRole, 2);
    set(slot::helloBadCode, 3);
    set(slot::helloRoleTaken, 5);
    set(slot::helloPairingTimeout, 6);
    set(slot::helloTimeout, 7);
    set(slot::helloFailed, 8);
    set(slot::partiesWaiting, 9);
    set(slot::pairsRelaying, 1);
    set(slot::pairsRelayed, 2);
    set(slot::bytesSenderToReceiver, 1234567890123);
    set(slot::bytesReceiverToSender, 42);
    set(slot::codesExpired, 3);
    set(slot::acceptBackoffs, 2);
    set(slot::acceptBackoffMicroseconds, 15000);
    set(slot::logLinesDropped, 17);
    set(slot::pairingWaitCount, 3);
    set(slot::pairingWaitMicroseconds, 2500000);
    // Each slot holds the waits of its own bucket alone, and the text adds them up. With one wait
    // each in buckets 0, 3 and 10, le="0.05" and le="1" show 1, le="2.5" and le="300" show 2, and
    // +Inf shows 3, which equals the count set above.
    t[std::size_t(slot::pairingWaitBucket) + 0] = 1;
    t[std::size_t(slot::pairingWaitBucket) + 3] = 1;
    t[std::size_t(slot::pairingWaitBucket) + 10] = 1;

    const std::string out = text(t, {.open = 12, .limit = 1024});
    // Each entry is searched for as a substring. The closing newline keeps a value from matching
    // the front of a longer number, and an entry that joins a TYPE line to a sample also requires
    // the two to be adjacent. Times are stored in microseconds and shown in seconds: 2500000
    // becomes 2.5 and 15000 becomes 0.015. The large byte count must appear with all its digits,
    // not rounded or in exponent form.
    const char* expected[] = {
        "# TYPE plix_relay_connections_accepted_total counter\nplix_relay_connections_accepted_total 11\n",
        "# TYPE plix_relay_hellos_total counter\n",
        "plix_relay_hellos_total{outcome=\"paired\"} 4\n",
        "plix_relay_hellos_total{outcome=\"invalid_hello_json\"} 1\n",
        "plix_relay_hellos_total{outcome=\"bad_role\"} 2\n",
        "plix_relay_hellos_total{outcome=\"bad_code\"} 3\n",
        "plix_relay_hellos_total{outcome=\"role_taken\"} 5\n",
        "plix_relay_hellos_total{outcome=\"pairing_timeout\"} 6\n",
        "plix_relay_hellos_total{outcome=\"hello_timeout\"} 7\n",
        "plix_relay_hellos_total{outcome=\"hello_failed\"} 8\n",
        "# TYPE plix_relay_parties_waiting gauge\nplix_relay_parties_waiting 9\n",
        "# TYPE plix_relay_pairs_relaying gauge\nplix_relay_pairs_relaying 1\n",
        "# TYPE plix_relay_pairs_relayed_total counter\nplix_relay_pairs_relayed_total 2\n",
        "plix_relay_relayed_bytes_total{direction=\"sender_to_receiver\"} 1234567890123\n",
        "plix_relay_relayed_bytes_total{direction=\"receiver_to_sender\"} 42\n",
        "# TYPE plix_relay_pairing_wait_seconds histogram\n",
        "plix_relay_pairing_wait_seconds_count 3\n",
        "plix_relay_pairing_wait_seconds_sum 2.5\n",
        "plix_relay_pairing_wait_seconds_bucket{le=\"0.05\"} 1\n",
        "plix_relay_pairing_wait_seconds_bucket{le=\"1\"} 1\n",
        "plix_relay_pairing_wait_seconds_bucket{le=\"2.5\"} 2\n",
        "plix_relay_pairing_wait_seconds_bucket{le=\"300\"} 2\n",
        "plix_relay_pairing_wait_seconds_bucket{le=\"+Inf\"} 3\n",
        "# TYPE plix_relay_codes_expired_total counter\nplix_relay_codes_expired_total 3\n",
        "# TYPE plix_relay_accept_backoffs_total counter\nplix_relay_accept_backoffs_total 2\n",
        "plix_relay_accept_backoff_seconds_total 0.015\n",
        "# TYPE plix_relay_open_descriptors gauge\nplix_relay_open_descriptors 12\n",
        "# TYPE plix_relay_descriptor_limit gauge\nplix_relay_descriptor_limit 1024\n",
        "# TYPE plix_relay_log_lines_dropped_total counter\nplix_relay_log_lines_dropped_total 17\n",
    };
    for (const char* e : expected) EXPECT_NE(out.find(e), std::string::npos) << "missing:\n" << e << "in:\n" << out;
    // No label but the outcome, the direction and the bucket bound.
    for (std::size_t at = out.find('{'); at != std::string::npos; at = out.find('{', at + 1)) {
        // Takes the text between the brace and the next equals sign, so {le="0.05"} gives le.
        const std::string label = out.substr(at + 1, out.find('=', at) - at - 1);
        EXPECT_TRUE(label == "outcome" || label == "direction" || label == "le") << label;
    }
}

// The descriptors the process holds move with an open and a close.
TEST(Exposition, DescriptorsNow) {
    const descriptorUse before = descriptorsNow();
    // More than 2 means at least three, as many as the standard streams.
    EXPECT_GT(before.open, 2);
    EXPECT_GE(before.limit, before.open);
    int fds[2];
    // An assertion, because the closes below would otherwise act on uninitialised numbers.
    ASSERT_EQ(pipe(fds), 0);
    // A pipe adds exactly two descriptors. Exact equality also means that whatever the count
    // itself opens must weigh the same in each call and must not stay open afterwards.
    EXPECT_EQ(descriptorsNow().open, before.open + 2);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(descriptorsNow().open, before.open);
}

}  // namespace
}  // namespace plix::metrics
