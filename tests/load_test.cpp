// Load on the real binary: a long two-way relay, and many pairs at once while
// idle connections hold descriptors.
#include "support/client.hpp"
#include "support/server_process.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

namespace plix::test {
namespace {

using namespace std::chrono_literals;

// A reproducible byte stream, produced and checked a chunk at a time.
class stream {
public:
    // Setting the lowest bit keeps the state from being zero, a value the shifts and xors below
    // could never leave. Seeds 1 and 2 give the states 1 and 3, so the two directions differ, but
    // seeds 2 and 3 would give the same stream.
    explicit stream(std::uint64_t seed) : x_(seed | 1) {}
    // Only whole 8-byte words are written, so a tail shorter than 8 bytes would keep its old
    // content. The state carries over from call to call, which makes each chunk differ from the
    // last.
    void fill(std::string& chunk) {
        for (std::size_t i = 0; i + 8 <= chunk.size(); i += 8) {
            x_ ^= x_ << 13;
            x_ ^= x_ >> 7;
            x_ ^= x_ << 17;
            std::memcpy(chunk.data() + i, &x_, 8);
        }
    }

private:
    std::uint64_t x_;
};

// Whole chunks are sent, so total must be a multiple of 1 MiB or more than total goes out. With 1
// << 30 the loop runs 1024 times.
void pump(client& from, std::uint64_t seed, std::size_t total) {
    stream s(seed);
    std::string chunk(1 << 20, '\0');
    for (std::size_t sent = 0; sent < total; sent += chunk.size()) {
        s.fill(chunk);
        from.send(chunk, 60s);
    }
}

// Rebuilds the stream that pump() made, so it needs the same seed, total and chunk size. It stops
// at the first chunk that differs.
bool check(client& to, std::uint64_t seed, std::size_t total) {
    stream s(seed);
    std::string want(1 << 20, '\0');
    for (std::size_t got = 0; got < total; got += want.size()) {
        s.fill(want);
        if (to.readExactly(want.size(), 60s) != want) return false;
    }
    return true;
}

TEST(Load, OneGibibyteEachWayAtOnce) {
    std::uint16_t port = 0;
    auto server = startServer(port);
    ASSERT_TRUE(server);
    client sender("127.0.0.1", port), receiver("127.0.0.1", port);
    sender.send(hello("sender", "100000", "s"));
    // Waiting for this log line fixes the order of joining: the sender is registered before the
    // receiver's hello is sent.
    ASSERT_NE(server->waitForLine("sender joined pair 100000"), "");
    receiver.send(hello("receiver", "100000", "r"));
    // Both reply lines must be read off before the threads start, or check() would take them for
    // the first relayed bytes.
    ASSERT_EQ(sender.readLine(), R"({"type":"paired","code":"100000","peer_device_id":"r"})"
                                 "\n");
    ASSERT_EQ(receiver.readLine(), R"({"type":"paired","code":"100000","peer_device_id":"s"})"
                                   "\n");

    constexpr std::size_t total = std::size_t(1) << 30;
    bool upIntact = false, downIntact = false;
    // Both directions must be drained while they are filled, since a pump with nobody reading
    // would stall once the buffers on the way are full. The fourth loop runs on the test's own
    // thread.
    std::thread up([&] { pump(sender, 1, total); });
    std::thread down([&] { pump(receiver, 2, total); });
    std::thread upCheck([&] { upIntact = check(receiver, 1, total); });
    downIntact = check(sender, 2, total);
    up.join();
    down.join();
    upCheck.join();
    EXPECT_TRUE(upIntact);
    EXPECT_TRUE(downIntact);

    sender.close();
    receiver.shutdownWrite();
    EXPECT_TRUE(receiver.waitClosed(10s));
    EXPECT_NE(server->waitForLine("relay closed between"), "");
    // Leaves time for a second closing line to show up, so that the count proves there is exactly
    // one.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server->countLines("relay closed"), 1);
}

TEST(Load, ThousandPairsAtOnceWhileFiveThousandIdleConnectionsWait) {
    std::uint16_t port = 0;
    auto server = startServer(port);
    ASSERT_TRUE(server);
    std::vector<client> idle;
    idle.reserve(5000);
    for (int i = 0; i < 5000; ++i) idle.emplace_back("127.0.0.1", port);

    constexpr int pairs = 1000;
    auto start = std::chrono::steady_clock::now();
    std::vector<client> senders, receivers;
    senders.reserve(pairs);
    receivers.reserve(pairs);
    // Gives 200000 to 200999, six digits and unique to each pair.
    auto code = [](int i) { return std::to_string(200000 + i); };
    for (int i = 0; i < pairs; ++i) {
        senders.emplace_back("127.0.0.1", port);
        senders.back().send(hello("sender", code(i), "s" + std::to_string(i)));
    }
    for (int i = 0; i < pairs; ++i) {
        receivers.emplace_back("127.0.0.1", port);
        receivers.back().send(hello("receiver", code(i), "r" + std::to_string(i)));
    }
    int rightPartner = 0;
    for (int i = 0; i < pairs; ++i) {
        // Each comparison adds 0 or 1, so one wrong reply does not end the run.
        rightPartner += senders[i].readLine() == R"({"type":"paired","code":")" + code(i) + R"(","peer_device_id":"r)" +
                                                     std::to_string(i) + "\"}\n";
        rightPartner += receivers[i].readLine() == R"({"type":"paired","code":")" + code(i) +
                                                       R"(","peer_device_id":"s)" + std::to_string(i) + "\"}\n";
    }
    EXPECT_EQ(rightPartner, 2 * pairs);
    auto pairedIn = std::chrono::steady_clock::now() - start;
    EXPECT_LT(pairedIn, 8s);  // well before the idle connections' hello deadline

    int intact = 0;
    for (int i = 0; i < pairs; ++i) {
        std::string up(4096, static_cast<char>('a' + i % 26)), down(4096, static_cast<char>('A' + i % 26));
        // The fill letter repeats every 26 pairs, so the code in front tells pair 0 from pair 26.
        up.replace(0, code(i).size(), code(i));
        down.replace(0, code(i).size(), code(i));
        senders[i].send(up);
        receivers[i].send(down);
        intact += receivers[i].readExactly(up.size()) == up && senders[i].readExactly(down.size()) == down;
    }
    EXPECT_EQ(intact, pairs);
    senders.clear();
    receivers.clear();
    // The wait ends at 1000 lines or more, and the exact count after it catches a surplus.
    test::eventually([&] { return server->countLines("relay closed") >= pairs; }, 20s);
    EXPECT_EQ(server->countLines("relay closed"), pairs);
    std::cout << "1000 pairs made in " << std::chrono::duration<double, std::milli>(pairedIn).count()
              << " ms with 5000 idle connections held\n";
}

}  // namespace
}  // namespace plix::test
