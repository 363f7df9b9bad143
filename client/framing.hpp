// The framing plix puts on the relayed stream, so that the receiver knows
// when the stream is complete and intact.
//
// Sender to receiver, all integers big-endian:
//   header   "PLX" 0x01, then the stream's size as 8 bytes, or all ones when
//            the size is not known in advance;
//   chunks   a 4-byte length of 1 to 65536, then that many stream bytes;
//   end      a 4-byte length of 0, then the 32-byte SHA-256 of the stream.
// Receiver to sender: one byte, ackByte once the stream has been checked and
// stored, nackByte otherwise. Then both sides close.
//
// The relay passes no half-close on, so a side learns that its peer has gone
// only when a write towards the peer fails and the relay closes both
// connections. A side that has waited probeIntervalMs for its peer therefore
// sends probeByte, which the peer skips: the receiver while the stream is idle,
// the sender while it waits for the verdict.
#pragma once

#include "hashing.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plix::client {

inline constexpr std::size_t maxChunk = 65536;
inline constexpr std::size_t chunkPrefixSize = 4;
inline constexpr std::size_t headerSize = 12;
inline constexpr char ackByte = 0x06;
inline constexpr char nackByte = 0x15;
inline constexpr char probeByte = 0x16;
inline constexpr int probeIntervalMs = 1000;

// Both take the stream's bytes through hash, their own sha256 if none is given.
class frameEncoder {
public:
    frameEncoder() : hash_(own_) {}
    explicit frameEncoder(hashSink& hash) : hash_(hash) {}
    frameEncoder(const frameEncoder&) = delete;
    frameEncoder& operator=(const frameEncoder&) = delete;

    std::string header(std::optional<std::uint64_t> size);
    // Frames in place the n stream bytes (1 to maxChunk) that follow the first
    // chunkPrefixSize bytes of frame: writes their length into that prefix.
    void frameChunk(char* frame, std::size_t n);
    std::string end();

private:
    sha256 own_;
    hashSink& hash_;
};

class frameDecoder {
public:
    enum class state { header, length, data, digest, complete, corrupt };

    frameDecoder() : hash_(own_) {}
    explicit frameDecoder(hashSink& hash) : hash_(hash) {}
    frameDecoder(const frameDecoder&) = delete;
    frameDecoder& operator=(const frameDecoder&) = delete;

    struct step {
        std::size_t used;  // bytes taken from the front of the input
        std::string_view data;  // the stream bytes among them, if any
    };

    // Takes what it can from the front of input; nothing once the stream is
    // complete or corrupt.
    step next(std::string_view input);
    // The input has ended: a stream that is not complete is truncated.
    void inputEnded();

    state current() const { return state_; }
    bool complete() const { return state_ == state::complete; }
    const char* fault() const { return fault_; }  // why the stream is corrupt
    std::optional<std::uint64_t> declaredSize() const { return declared_; }
    std::uint64_t received() const { return received_; }

private:
    std::size_t gather(std::string_view input, std::size_t want);
    void fail(const char* why);
    void gathered();

    state state_ = state::header;
    std::string pending_;  // header, length or digest bytes gathered so far
    std::size_t chunkLeft_ = 0;
    std::optional<std::uint64_t> declared_;
    std::uint64_t received_ = 0;
    const char* fault_ = "";
    sha256 own_;
    hashSink& hash_;
};

}  // namespace plix::client
