// Writing behind: every byte written once, in order, with the offset it
// takes the stream to; no more held than the slots; a failed write ends the
// writing until reset. Each on one core and on several.
#include "store/write_behind.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace plix::test {
namespace {

using namespace std::chrono_literals;
namespace pc = plix::client;
// Slot size given to the writers under test; pieces are sized against it so that they fall short
// of, fill or cross a slot.
constexpr std::size_t slot = 4096;

// Records what the sink is given. The sink holds a pointer to this object, so it must outlive the
// writer using it; the lock is there because writes may come from another thread.
struct written {
    std::mutex mutex;
    std::string bytes;
    std::vector<std::uint64_t> ends;
    pc::writeBehind::sink sink() {
        return [this](std::span<char> b, std::uint64_t end) {
            std::lock_guard lock(mutex);
            bytes.append(b.data(), b.size());
            ends.push_back(end);
            return true;
        };
    }
};

// The parameter is the writer's last constructor argument: false for one core, true for several.
class WriteBehind : public testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Cores, WriteBehind, testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Several" : "One"; });

TEST_P(WriteBehind, WritesEveryByteOnceInOrderWithItsOffset) {
    written out;
    std::string sent;
    {
        pc::writeBehind behind(out.sink(), slot, GetParam());
        std::mt19937 draw(7);
        for (int i = 0; i < 400; ++i) {
            // From 1 to 12288 bytes, so one put may span several slots.
            std::string piece(std::uniform_int_distribution<std::size_t>(1, 3 * slot)(draw), '\0');
            for (char& c : piece) c = static_cast<char>(draw());
            sent += piece;
            ASSERT_TRUE(behind.put(piece, sent.size()));
            // Pushing after puts 0, 7, 14 and so on must change neither the order nor the offsets.
            if (i % 7 == 0) {
                ASSERT_TRUE(behind.push());
            }
        }
        ASSERT_TRUE(behind.drain());
        // Compared as a bool so that a mismatch does not print megabytes of random bytes.
        EXPECT_TRUE(out.bytes == sent);
    }
    std::uint64_t last = 0;
    for (std::uint64_t end : out.ends) {
        EXPECT_GT(end, last) << "each write takes the stream further";
        last = end;
    }
    EXPECT_EQ(last, sent.size());
}

TEST_P(WriteBehind, FillsRoomInPlaceAndTheSinkMayChangeIt) {
    std::string seen;
    pc::writeBehind behind(
        [&](std::span<char> b, std::uint64_t) {
            // XOR with the same value undoes itself, so applying it to the sent copy below gives
            // what the sink should have seen.
            for (char& c : b) c = static_cast<char>(c ^ 0x5a);  // as a sender seals in place
            seen.append(b.data(), b.size());
            return true;
        },
        slot, GetParam());
    std::string sent;
    for (int i = 0; i < 20; ++i) {
        // Stays within 1 to 4096: i = 0 gives 1, i = 4 gives 3909, and i = 5 wraps to 790.
        const std::size_t n = 1 + (i * 977) % slot;
        char* room = behind.room();
        for (std::size_t k = 0; k < n; ++k) room[k] = static_cast<char>(i + k);
        // Copied before handOver, since the sink may change the bytes in place from then on.
        sent.append(room, n);
        ASSERT_TRUE(behind.handOver(n, sent.size()));
    }
    ASSERT_TRUE(behind.drain());
    for (char& c : sent) c = static_cast<char>(c ^ 0x5a);
    EXPECT_TRUE(seen == sent);
}

TEST_P(WriteBehind, AFailedWriteEndsTheWritingUntilReset) {
    std::atomic<int> calls = 0;
    std::atomic<bool> failing = true;
    written out;
    auto sink = out.sink();
    pc::writeBehind behind(
        [&](std::span<char> b, std::uint64_t end) {
            // The first write succeeds and the second fails.
            if (++calls == 2 && failing) {
                errno = ENOSPC;
                return false;
            }
            return sink(b, end);
        },
        slot, GetParam());
    const std::string piece(slot, 'x');
    bool failed = false;
    // A failed write may show only in a later put, or not until drain.
    for (int i = 0; i < 20 && !failed; ++i) failed = !behind.put(piece, (i + 1) * slot);
    failed = failed || !behind.drain();
    ASSERT_TRUE(failed);
    // errno belongs to a thread, so a failure on a writing thread has to be carried over to the
    // caller.
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(calls, 2) << "nothing is written after the failed write";
    EXPECT_FALSE(behind.put("more", 0));
    EXPECT_EQ(errno, ENOSPC);

    failing = false;
    behind.reset();
    // Drops the slot that was written before the failure.
    out.bytes.clear();
    ASSERT_TRUE(behind.put("again", 5));
    ASSERT_TRUE(behind.drain());
    EXPECT_EQ(out.bytes, "again");
}

// A writer that cannot write holds back its caller once every slot waits.
TEST(WriteBehindThreaded, HoldsNoMoreThanItsSlotsAhead) {
    std::mutex gate;
    std::unique_lock closed(gate);
    std::atomic<std::size_t> writing = 0;
    pc::writeBehind behind(
        [&](std::span<char> b, std::uint64_t) {
            // Set before blocking on the gate, so the test can see that a write has begun.
            writing = b.size();
            std::lock_guard wait(gate);
            return true;
        },
        slot, true);
    std::atomic<std::size_t> taken = 0;
    std::thread caller([&] {
        const std::string piece(slot / 2, 'y');
        for (int i = 0; i < 4 * static_cast<int>(pc::writeBehind::slotCount); ++i) {
            behind.put(piece, 0);
            // Counted only once put returns, so a piece whose put is blocked is left out.
            taken += piece.size();
        }
        behind.drain();
    });
    for (int i = 0; i < 2000 && (taken < pc::writeBehind::slotCount * slot - slot / 2 || writing == 0); ++i)
        std::this_thread::sleep_for(1ms);
    // Time for a put beyond the limit to show itself.
    std::this_thread::sleep_for(50ms);
    // Not an ASSERT: returning before the join would destroy a joinable thread and end the
    // program.
    EXPECT_EQ(taken, pc::writeBehind::slotCount * slot - slot / 2)
        << "the slots, the last one's last piece waiting for room";
    EXPECT_EQ(writing, slot);
    // Must come before the join, or the sink and the caller would wait forever.
    closed.unlock();
    caller.join();
    EXPECT_EQ(taken, 2 * pc::writeBehind::slotCount * slot);
}

}  // namespace
}  // namespace plix::test
