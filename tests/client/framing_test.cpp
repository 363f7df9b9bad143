/*
 * Checks the stream framing by building wires with framedStream and feeding them to a
 * frameDecoder. The helper decode cuts a wire into pieces, drains the decoder after each one and
 * gathers data, state, fault and declared size for the tests to compare. They pin the byte layout,
 * then try many splits, damaged streams and streams cut short. A separate test holds the
 * background SHA-256 against the inline one.
 */
#include "framing.hpp"
#include "client/stream.hpp"
#include "client_texts.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

namespace plix::test {
namespace {

using client::frameDecoder;
namespace texts = client::texts;

// used counts wire bytes, with the header, chunk lengths, end marker and digest, so for a complete
// stream it equals the wire's size and not that of data.
struct decoded {
    std::string data;
    frameDecoder::state state;
    std::string fault;
    std::optional<std::uint64_t> declared;
    std::size_t used = 0;
};

// Feeds wire to a decoder in pieces of the given size, then ends the input if ended.
decoded decode(std::string_view wire, std::size_t piece, bool ended = true) {
    frameDecoder decoder;
    decoded out;
    for (std::size_t at = 0; at < wire.size(); at += piece) {
        std::string_view input = wire.substr(at, piece);
        // One piece may hold several steps' worth of input, so next is asked again with what is
        // left until it takes nothing.
        for (auto step = decoder.next(input); step.used > 0; step = decoder.next(input)) {
            input.remove_prefix(step.used);
            out.used += step.used;
            out.data += step.data;
        }
    }
    // Only this tells the decoder that no more will come; without it a stream cut short is merely
    // unfinished.
    if (ended) decoder.inputEnded();
    out.state = decoder.current();
    out.fault = decoder.fault();
    out.declared = decoder.declaredSize();
    return out;
}

std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

TEST(Hashing, BackgroundHashMatchesTheInlineOne) {
    // Declared before both background hashers and so destroyed after them, which keeps the bytes
    // alive while ranges are still queued.
    const std::string data = pattern(3 << 20, 9);
    client::sha256 inlineHash;
    inlineHash.update(data);
    client::backgroundSha256 background;
    for (std::size_t at = 0; at < data.size(); at += 65536) {
        background.update(std::string_view(data).substr(at, 65536));
        // True for offsets 0, 1 MiB and 2 MiB, so 3 of the 48 updates wait for the hash to catch
        // up and the others run ahead of it.
        if (at % (1 << 20) == 0) background.waitFor(background.publish());
    }
    EXPECT_EQ(background.finish(), inlineHash.finish());

    client::backgroundSha256 abandoned;  // ranges still queued when it ends
    // Queues 300 MiB and never calls finish; the destructor has to cope with the work that is
    // left.
    for (int i = 0; i < 100; ++i) abandoned.update(data);
    abandoned.publish();
}

TEST(Framing, ShortStreamOnTheWire) {
    const std::string expected = fromHex(
        "504c5801"
        "0000000000000003"  // header: magic, size 3
        "00000003"
        "616263"  // one chunk: "abc"
        "00000000"  // end marker, then SHA-256("abc")
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(framedStream("abc", 3), expected);
    // An unknown size is written as eight ff bytes in the header's size field.
    EXPECT_EQ(framedStream("", std::nullopt).substr(0, 12), std::string("PLX\x01", 4) + std::string(8, '\xff'));
}

TEST(Framing, StreamsSurviveAnySplit) {
    // Covers an empty stream, exactly 65536 bytes, one byte more, and several chunks' worth.
    for (std::size_t size : {0u, 1u, 65536u, 65537u, 200000u}) {
        const std::string data = pattern(size, static_cast<unsigned>(size));
        for (bool announced : {true, false}) {
            for (std::size_t chunk : {client::maxChunk, std::size_t(1000)}) {
                const auto declared = announced ? std::optional<std::uint64_t>(size) : std::nullopt;
                const std::string wire = framedStream(data, declared, chunk);
                for (std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(65540), wire.size()}) {
                    SCOPED_TRACE(testing::Message() << "size " << size << " announced " << announced << " chunk "
                                                    << chunk << " piece " << piece);
                    auto got = decode(wire, piece);
                    EXPECT_EQ(got.state, frameDecoder::state::complete) << got.fault;
                    // EXPECT_TRUE keeps a failure from printing up to 200000 raw bytes twice.
                    EXPECT_TRUE(got.data == data);
                    EXPECT_EQ(got.declared, declared);
                    EXPECT_EQ(got.used, wire.size());
                }
            }
        }
    }
}

TEST(Framing, CorruptStreamsAreCaught) {
    const std::string data = pattern(100000, 3);
    const std::string good = framedStream(data, data.size());
    auto flipped = [](std::string s, std::size_t at) {
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    const std::string header = good.substr(0, client::headerSize);
    // Data is handed on before the digest at the end can be checked, so a flipped byte may still
    // let all 100000 bytes out; a bad header or chunk length must stop the decoder before any.
    struct caseRow {
        const char* name;
        std::string wire;
        const char* fault;
        std::size_t handedOnAtMost;  // stream bytes the decoder may pass on before it notices
    } cases[] = {
        {"a flipped data byte", flipped(good, 5000), texts::checksumMismatch, data.size()},
        {"a flipped digest byte", flipped(good, good.size() - 1), texts::checksumMismatch, data.size()},
        {"another magic", flipped(good, 3), texts::badHeader, 0},
        {"a chunk over 64 KiB", header + std::string("\x00\x01\x00\x01", 4) + data.substr(0, 65537),
         texts::chunkTooLong, 0},
        {"more than announced", framedStream(data, data.size() - 1), texts::sizeMismatch, data.size() - 1},
        {"less than announced", framedStream(data, data.size() + 1), texts::sizeMismatch, data.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t piece : {std::size_t(1), c.wire.size()}) {
            // Input isn't ended here, so the fault has to come from the bytes themselves and can't
            // be truncation.
            auto got = decode(c.wire, piece, false);
            EXPECT_EQ(got.state, frameDecoder::state::corrupt);
            EXPECT_EQ(got.fault, c.fault);
            EXPECT_LE(got.data.size(), c.handedOnAtMost);
        }
    }
}

TEST(Framing, TruncatedStreamsAreCaught) {
    const std::string wire = framedStream(pattern(100000, 4), 100000);
    // The cuts fall before any byte, inside the header, right after it, inside and after the first
    // chunk's length, among the data, and around the end marker and digest.
    const std::size_t end = wire.size() - 4 - client::digestSize;  // where the end marker begins
    for (std::size_t cut : {std::size_t(0), std::size_t(5), client::headerSize, std::size_t(14), std::size_t(16),
                            std::size_t(70000), end, end + 2, end + 4, wire.size() - 1}) {
        SCOPED_TRACE(testing::Message() << "cut at " << cut);
        auto got = decode(std::string_view(wire).substr(0, cut), 4096);
        EXPECT_EQ(got.state, frameDecoder::state::corrupt);
        EXPECT_EQ(got.fault, texts::truncated);
    }
    // The whole wire passes with the same piece size, so the faults above come from the cuts
    // alone.
    EXPECT_EQ(decode(wire, 4096).state, frameDecoder::state::complete);
}

}  // namespace
}  // namespace plix::test
