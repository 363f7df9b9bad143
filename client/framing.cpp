/*
 * Wraps a stream in length-prefixed chunks with a closing digest, and takes it apart again from
 * input cut at arbitrary points. The encoder is called in stream order: header, chunks, end. The
 * decoder is a state machine: fixed-size pieces collect in pending_ until whole and then choose
 * the next state, while stream bytes pass straight through to the caller. Both sides hash stream
 * bytes alone, so the digests agree however the stream was cut into chunks.
 */
#include "framing.hpp"

#include "client_texts.hpp"

#include <algorithm>
#include <cstring>

namespace plix::client {
namespace {

constexpr char magic[4] = {'P', 'L', 'X', 0x01};
// A size of this very value cannot be announced: the decoder reads it as unknown.
constexpr std::uint64_t unknownSize = ~std::uint64_t(0);

// Writes the highest byte first: 65536 in 4 bytes becomes 00 01 00 00.
void putBigEndian(char* out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
}

std::uint64_t getBigEndian(std::string_view in) {
    std::uint64_t value = 0;
    // The unsigned type matters: a signed char of 0x80 or more would set all the higher bits of
    // value.
    for (unsigned char c : in) value = value << 8 | c;
    return value;
}

}  // namespace

std::string frameEncoder::header(std::optional<std::uint64_t> size) {
    std::string out(magic, sizeof magic);
    out.resize(headerSize);
    putBigEndian(out.data() + sizeof magic, size.value_or(unknownSize), 8);
    return out;
}

void frameEncoder::frameChunk(char* frame, std::size_t n) {
    putBigEndian(frame, n, chunkPrefixSize);
    hash_.update(std::string_view(frame + chunkPrefixSize, n));
}

std::string frameEncoder::end() {
    std::string out(chunkPrefixSize, '\0');
    auto sum = hash_.finish();
    out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
    return out;
}

frameDecoder::step frameDecoder::next(std::string_view input) {
    switch (state_) {
    case state::header: return {gather(input, headerSize), {}};
    case state::length: return {gather(input, chunkPrefixSize), {}};
    case state::digest: return {gather(input, digestSize), {}};
    case state::data: {
        if (input.empty()) return {0, {}};
        // The view points into the caller's input, and substr shortens it when less than the rest
        // of the chunk has arrived.
        std::string_view data = input.substr(0, chunkLeft_);
        chunkLeft_ -= data.size();
        received_ += data.size();
        hash_.update(data);
        if (chunkLeft_ == 0) state_ = state::length;
        return {data.size(), data};
    }
    case state::complete:
    case state::corrupt: break;
    }
    return {0, {}};
}

std::size_t frameDecoder::gather(std::string_view input, std::size_t want) {
    // A piece may arrive split: with 3 of 12 header bytes pending and 20 in input, 9 are taken and
    // the rest is left for the next call.
    std::size_t take = std::min(input.size(), want - pending_.size());
    pending_.append(input.substr(0, take));
    if (pending_.size() == want) {
        gathered();
        pending_.clear();
    }
    return take;
}

void frameDecoder::gathered() {
    switch (state_) {
    case state::header: {
        if (pending_.compare(0, sizeof magic, magic, sizeof magic) != 0) return fail(texts::badHeader);
        std::uint64_t size = getBigEndian(std::string_view(pending_).substr(sizeof magic));
        if (size != unknownSize) declared_ = size;
        state_ = state::length;
        return;
    }
    case state::length:
        chunkLeft_ = getBigEndian(pending_);
        if (chunkLeft_ > maxChunk) return fail(texts::chunkTooLong);
        // The subtraction cannot wrap, as each earlier chunk passed this same check. With 10
        // declared and 8 received, a length of 3 exceeds the remaining 2 and fails before its data
        // is read.
        if (declared_ && chunkLeft_ > *declared_ - received_) return fail(texts::sizeMismatch);
        state_ = chunkLeft_ == 0 ? state::digest : state::data;
        return;
    case state::digest: {
        auto sum = hash_.finish();
        if (std::memcmp(sum.data(), pending_.data(), sum.size()) != 0) return fail(texts::checksumMismatch);
        // Catches a stream that is too short; one that is too long already failed at a chunk's
        // length.
        if (declared_ && *declared_ != received_) return fail(texts::sizeMismatch);
        state_ = state::complete;
        return;
    }
    default: return;
    }
}

void frameDecoder::inputEnded() {
    if (state_ != state::complete && state_ != state::corrupt) fail(texts::truncated);
}

void frameDecoder::fail(const char* why) {
    state_ = state::corrupt;
    fault_ = why;
}

}  // namespace plix::client
