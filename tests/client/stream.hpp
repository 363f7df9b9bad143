// Framed streams as a sender builds them, for feeding decoders and receivers.
#pragma once

#include "framing.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plix::test {

// data framed in chunks of at most chunk bytes, announcing size.
inline std::string framedStream(std::string_view data, std::optional<std::uint64_t> size,
                                std::size_t chunk = client::maxChunk) {
    client::frameEncoder encoder;
    std::string out = encoder.header(size);
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        std::size_t n = std::min(chunk, data.size() - at);
        std::string frame(client::chunkPrefixSize, '\0');
        frame.append(data.substr(at, n));
        encoder.frameChunk(frame.data(), n);
        out += frame;
    }
    return out + encoder.end();
}

}  // namespace plix::test
