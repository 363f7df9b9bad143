// Pairs of clients as the deployment tests dial them.
#pragma once

#include "support/client.hpp"
#include "support/wire.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

namespace plix::test {

struct clientPair {
    client sender;
    client receiver;
};

// A sender and a receiver of code, hellos sent, device ids "s<code>" and "r<code>".
inline clientPair dialPair(std::uint16_t port, const std::string& code) {
    clientPair p{client("127.0.0.1", port), client("127.0.0.1", port)};
    p.sender.send(hello("sender", code, "s" + code));
    p.receiver.send(hello("receiver", code, "r" + code));
    return p;
}

// Both sides are told they are paired, each with the other's device id.
inline bool meets(clientPair& p, const std::string& code) {
    bool senderTold = p.sender.readLine() == pairedLine(code, "r" + code);
    return p.receiver.readLine() == pairedLine(code, "s" + code) && senderTold;
}

// upSize bytes from the sender and downSize from the receiver, at once,
// arrive unchanged. Each side writes on a thread of its own, so no size can
// block both writers.
inline bool relaysIntact(clientPair& p, unsigned seed, std::size_t upSize, std::size_t downSize) {
    const std::string up = pattern(upSize, 2 * seed), down = pattern(downSize, 2 * seed + 1);
    std::thread upward([&] { p.sender.send(up); });
    std::thread downward([&] { p.receiver.send(down); });
    bool downIntact = p.sender.readExactly(downSize) == down;
    bool upIntact = p.receiver.readExactly(upSize) == up;
    upward.join();
    downward.join();
    return upIntact && downIntact;
}

// size bytes each way.
inline bool relaysIntact(clientPair& p, unsigned seed, std::size_t size) { return relaysIntact(p, seed, size, size); }

// Six-digit codes spread over the whole range, distinct for i below 900000.
inline std::string spreadCode(int i) { return std::to_string(100000 + (i * 7919L + 123457) % 900000); }

}  // namespace plix::test
