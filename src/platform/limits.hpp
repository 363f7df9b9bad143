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
// A connection's socket takes more bytes only while fewer than this many of
// those it holds are still unsent (TCP_NOTSENT_LOWAT): four relay rounds,
// which keep a fast link busy while the relay wakes to refill them, in place
// of the megabytes the kernel would otherwise queue for a slow reader.
inline constexpr int unsentBytesLimit = 4 * static_cast<int>(relayBufferSize);

}  // namespace plix
