// The server's fixed time limits and sizes. They are constants, not settings;
// objects that use a duration take it through their constructor so that tests
// can run them in milliseconds.
#pragma once

#include <chrono>
#include <cstddef>

namespace plix {

using namespace std::chrono_literals;

inline constexpr auto helloTimeout = 10s;  // the whole hello line must arrive within this
inline constexpr auto replyTimeout = 5s;  // write deadline of a control message
inline constexpr auto pairCodeTTL = 300s;  // lifetime of a pending code, from its first party
inline constexpr auto sweepPeriod = 30s;  // how often expired codes are swept

inline constexpr std::size_t helloBufferSize = 4096;  // the hello line reader's buffer
inline constexpr std::size_t maxHelloLine = 65536;  // a hello line is refused at this many bytes without a LF
inline constexpr std::size_t relayBufferSize = 65536;  // one buffer per relay direction

}  // namespace plix
