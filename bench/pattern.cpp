/*
 * Produces and checks streams whose bytes follow from seed and offset alone. The constructor fills
 * one reference block and repeats it through the send buffer. After that bytes() rewrites only the
 * block headers, while firstMismatch() recomputes each header and compares the rest with the
 * reference block. Headers are copied in host byte order, so both ends need the same endianness.
 */
#include "pattern.hpp"

#include <algorithm>
#include <cstring>

namespace plix::bench {

namespace {

constexpr std::size_t headerSize = 8;

// Each step can be inverted modulo 2^64, so distinct inputs give distinct outputs; streamSeed
// relies on this.
std::uint64_t splitmix(std::uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::uint64_t header(std::uint64_t seed, std::uint64_t block) { return block ^ seed; }

}  // namespace

pattern::pattern() : body_(patternBlock), out_(maxChunk + patternBlock) {
    std::uint64_t x = 0x5eed;
    for (std::size_t i = 0; i < patternBlock; i += 8) {
        x = splitmix(x);
        std::memcpy(body_.data() + i, &x, 8);
    }
    for (std::size_t i = 0; i < out_.size(); i += patternBlock)
        std::memcpy(out_.data() + i, body_.data(), patternBlock);
}

const char* pattern::bytes(std::uint64_t seed, std::uint64_t offset, std::size_t len) {
    const std::size_t start = offset % patternBlock;
    const std::uint64_t firstBlock = offset / patternBlock;
    // Starts at the block's beginning even when offset lies inside it: offset 4100 and len 5000
    // give start 4 and rewrite the headers of blocks 1 and 2.
    for (std::size_t pos = 0; pos < start + len; pos += patternBlock) {
        const std::uint64_t h = header(seed, firstBlock + pos / patternBlock);
        std::memcpy(out_.data() + pos, &h, headerSize);
    }
    return out_.data() + start;
}

std::size_t pattern::firstMismatch(std::uint64_t seed, std::uint64_t offset, const char* data, std::size_t len) const {
    std::size_t done = 0;
    while (done < len) {
        const std::uint64_t at = offset + done;
        const std::size_t inBlock = at % patternBlock;
        const std::size_t n = std::min(len - done, patternBlock - inBlock);
        const std::uint64_t h = header(seed, at / patternBlock);
        char head[headerSize];
        std::memcpy(head, &h, headerSize);
        std::size_t i = 0;
        for (; inBlock + i < headerSize && i < n; ++i)
            if (data[done + i] != head[inBlock + i]) return done + i;
        // memcmp tells only that the rest differs; the loop below finds where.
        if (i < n && std::memcmp(data + done + i, body_.data() + inBlock + i, n - i) != 0) {
            for (; i < n; ++i)
                if (data[done + i] != body_[inBlock + i]) return done + i;
        }
        done += n;
    }
    return len;
}

std::uint64_t streamSeed(std::uint64_t pairNumber, int direction) {
    // With direction 0 or 1, pair 3 gives the inputs 6 and 7, which no other pair shares.
    return splitmix(pairNumber * 2 + static_cast<std::uint64_t>(direction));
}

}  // namespace plix::bench
