// The byte stream every bench end sends and checks: 4096-byte blocks of one
// fixed pseudo-random body, each block starting with an 8-byte counter (the
// block's index in its stream, mixed with the stream's seed). A stream's
// bytes are thus known at every offset, a lost, doubled, reordered or foreign
// block shows at once, and producing them costs one 8-byte store per block:
// the body is already in the send buffer and is checked with memcmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace plix::bench {

inline constexpr std::size_t patternBlock = 4096;
inline constexpr std::size_t maxChunk = 1024 * 1024;  // the most one send or recv moves

class pattern {
public:
    pattern();

    // The stream bytes [offset, offset + len) of `seed`, len <= maxChunk. The
    // pointer stays valid until the next call.
    const char* bytes(std::uint64_t seed, std::uint64_t offset, std::size_t len);

    // The index in `data` of the first byte that differs from the stream at
    // `offset`, or len if all match.
    std::size_t firstMismatch(std::uint64_t seed, std::uint64_t offset, const char* data, std::size_t len) const;

private:
    std::vector<char> body_;  // one block; its first 8 bytes are unused
    std::vector<char> out_;  // maxChunk + one block of body copies
};

// A stream seed that differs for every pair, direction and run.
std::uint64_t streamSeed(std::uint64_t pairNumber, int direction);

}  // namespace plix::bench
