// Going on with a transfer whose connection to the relay broke after the key
// exchange: both sides dial again by themselves, join the relay code derived
// for the next attempt (key_schedule.hpp, attempt_counter.hpp), and run the
// key exchange again on that attempt's derived secret, so that only the two
// ends of the first attempt can key a later one. The receiver then sends the
// offset it wants the stream from (sealed_frames.hpp, resume), and the sender
// goes on from there.
//
// Tries are spaced by a back-off: the first within half a second, each wait
// then twice the one before, up to 30 s; they stop once the limit has passed
// since the connection broke.
#pragma once

#include "secure/key_schedule.hpp"
#include "session/attempt_counter.hpp"
#include "session/relay_link.hpp"
#include "session/transfer.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace plix::client {

inline constexpr int defaultReconnectLimitMs = 600000;
// How long an unsure sender waits at each of its two counters, and a keyed
// sender for the receiver's resume.
inline constexpr int alternateWaitMs = 3000;
inline constexpr int resumeWaitMs = 3000;

// What the first attempt leaves for the later ones.
struct resumeKeys {
    resumeSecret secret;
    transferId transfer{};
};

struct reconnected {
    relayLink link;
    std::unique_ptr<sealedChannel> channel;
    std::uint64_t offset = 0;  // where the stream goes on from
};

class reconnector {
public:
    reconnector(side s, relayAddress relay, std::string deviceId, timeLimits limits, int limitMs, resumeKeys keys)
        : side_(s),
          relay_(std::move(relay)),
          deviceId_(std::move(deviceId)),
          limits_(limits),
          limitMs_(limitMs),
          keys_(std::move(keys)) {}

    // A restarted side goes on from the counter its state kept, and keeps
    // every change of it with keep.
    void startFrom(const attemptCounter& counter) { counter_ = counter; }
    void keepCounterWith(std::function<void(const attemptCounter&)> keep) { keep_ = std::move(keep); }
    const attemptCounter& counter() const { return counter_; }

    bool enabled() const { return limitMs_ > 0; }
    int limitMs() const { return limitMs_; }
    const resumeKeys& keys() const { return keys_; }

    // The receiver, which has offset bytes of the stream: a keyed attempt
    // that has asked for the stream from offset. Nothing once the limit has
    // passed.
    std::optional<reconnected> resumeReceiving(std::uint64_t offset);
    // The sender: a keyed attempt whose receiver has said where the stream
    // goes on from, at most sent. Nothing once the limit has passed.
    std::optional<reconnected> resumeSending(std::uint64_t sent);

private:
    using clock = std::chrono::steady_clock;
    enum class tried { keyed, again, taken, unreachable };

    std::optional<reconnected> keyedAttempt(clock::time_point until);
    tried tryAttempt(std::uint64_t n, int waitMs, reconnected& out);

    side side_;
    relayAddress relay_;
    std::string deviceId_;
    timeLimits limits_;
    int limitMs_;
    resumeKeys keys_;
    // A counter that changed is kept.
    void changed() {
        if (keep_) keep_(counter_);
    }

    attemptCounter counter_;
    std::function<void(const attemptCounter&)> keep_;
};

}  // namespace plix::client
