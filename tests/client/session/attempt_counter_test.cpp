/*
 * Replays what a sender and a receiver each saw of broken attempts, then checks that their
 * counters still lead both to the same number. Each table row applies its events to a fresh pair;
 * meetingTry then looks for the sender's try that equals the receiver's candidate.
 */
#include "session/attempt_counter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace plix::test {
namespace {

using client::attemptCounter;

// The first of the sender's tries that joins the receiver's counter; the
// receiver waits at one counter, the sender alternates when it is unsure.
std::optional<unsigned> meetingTry(const attemptCounter& sender, const attemptCounter& receiver) {
    EXPECT_FALSE(receiver.unsure());
    // Searching past the two tries allowed below lets a late meeting fail with its index instead
    // of as no meeting.
    for (unsigned k = 0; k < 8; ++k)
        if (sender.candidate(k) == receiver.candidate(0)) return k;
    return std::nullopt;
}

// What each side saw of the attempts before the connection broke again.
TEST(AttemptCounter, TheSidesMeetWhateverTheLastMessageOfAnAttemptReached) {
    struct caseRow {
        const char* name;
        std::function<void(attemptCounter& sender, attemptCounter& receiver)> saw;
        std::uint64_t at;  // the counter they meet at
    } cases[] = {
        {"nothing keyed yet", [](auto&, auto&) {}, 1},
        {"attempt 1 keyed on both sides and resumed",
         [](auto& s, auto& r) {
             s.keyedAsSender(1);
             r.keyedAsReceiver(1);
             s.peerKeyed();
         },
         2},
        {"the sender's confirmation lost", [](auto& s, auto&) { s.keyedAsSender(1); }, 1},
        {"the receiver's resume lost",
         [](auto& s, auto& r) {
             // The sender saw the same as in the row before, where the meeting is at 1, so its
             // first two tries must cover both 1 and 2.
             s.keyedAsSender(1);
             r.keyedAsReceiver(1);
         },
         2},
        {"the confirmation lost twice",
         [](auto& s, auto&) {
             s.keyedAsSender(1);
             s.keyedAsSender(1);
         },
         1},
        {"the counter taken by another party, seen by both",
         [](auto& s, auto& r) {
             s.taken(1);
             r.taken(1);
         },
         2},
        {"the fallback taken while the sender was unsure",
         [](auto& s, auto& r) {
             // With 1 taken, the unsure sender is left with 2, where the receiver also moves.
             s.keyedAsSender(1);
             s.taken(1);
             r.taken(1);
         },
         2},
        {"the sender's counter taken while it was unsure",
         [](auto& s, auto& r) {
             s.keyedAsSender(1);
             r.keyedAsReceiver(1);
             s.taken(2);
             r.taken(2);
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        attemptCounter sender, receiver;
        c.saw(sender, receiver);
        const auto k = meetingTry(sender, receiver);
        // Must be fatal: k is dereferenced next. A failure here also skips the remaining rows.
        ASSERT_TRUE(k.has_value());
        EXPECT_LE(*k, 1u) << "an unsure sender tries both counters in turn";
        EXPECT_EQ(sender.candidate(*k), c.at);
    }
}

}  // namespace
}  // namespace plix::test
