/*
 * Checks the AES-GCM wrapper and the sealed frame format by comparing the encoder and decoder with
 * each other and with frames built by hand. Helpers seal or open one frame directly with aesGcm,
 * produce a sender's whole stream, and feed wire bytes to a decoder in pieces of chosen sizes. An
 * encoder numbers its frames from 0 in call order, and that number is the nonce, so calls must be
 * made in wire order. The tampering tables edit such streams, or seal odd ones, and name the fault
 * the decoder must report.
 */
#include "secure/sealed_frames.hpp"
#include "report/client_texts.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace plix::test {
namespace {

using client::aeadKey;
using client::aesGcm;
using client::contentKind;
using client::direction;
using client::maxTextSize;
using client::sealedDecoder;
using client::sealedEncoder;
using client::streamHeader;
namespace texts = client::texts;

// Reads two digits at a time, so "0102" gives the bytes 1 and 2. A single digit left at the end is
// dropped, and std::stoi throws if a pair does not begin with a hex digit.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
// Chosen for a non-const std::string, so the result can be written to. Const strings and views
// take the overload above.
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

aeadKey keyFrom(std::string_view raw) {
    aeadKey key;
    // Copies exactly key.size() bytes without checking raw, which must hold at least that many;
    // anything beyond them is ignored.
    std::copy_n(raw.begin(), key.size(), key.data());
    return key;
}

// Different seeds have to give different keys: the cases with another session's frames expect a
// refusal that comes from the key alone.
aeadKey testKey(unsigned seed) { return keyFrom(pattern(client::aeadKeySize, seed)); }

// A frame's additional data: its 4 length bytes, the transfer's 16 bytes
// (zeros unless given) and the offset in 8.
std::string frameAad(std::string_view frame, std::uint64_t offset, std::string_view transfer) {
    // The first 4 bytes of frame must already hold the final length, since they are authenticated
    // although they travel in the clear.
    std::string aad(frame.substr(0, 4));
    // A transfer that is given must be 16 bytes long, or the offset after it would move. The zeros
    // match what an encoder built without a transfer seals.
    aad += transfer.empty() ? std::string(16, '\0') : std::string(transfer);
    // Most significant byte first: offset 3 becomes seven zero bytes and then 03.
    for (int i = 0; i < 8; ++i) aad += static_cast<char>(offset >> (8 * (7 - i)));
    return aad;
}

// One frame as the documented format has it, for plaintexts no encoder makes:
// the length, then plaintext sealed under nonce 0^4 || number with the
// length, the transfer and the offset as additional data, then the tag.
std::string rawFrame(const aeadKey& key, std::uint64_t number, std::string_view plaintext, std::uint64_t offset = 0,
                     std::string_view transfer = {}) {
    // The length counts the plaintext and the tag but not its own 4 bytes. For the kind byte and
    // "abc" that is 4 + 16 = 20.
    const std::size_t length = plaintext.size() + client::sealedTagSize;
    std::string frame(4, '\0');
    // Big-endian, so a length of 20 is written as 00 00 00 14.
    for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>(length >> (8 * (3 - i)));
    frame += plaintext;
    frame.append(client::sealedTagSize, '\0');
    std::string iv(12, '\0');
    // The number fills bytes 4 to 11, most significant first, and the first four stay zero. Two
    // frames sealed under one key must not share a number, because GCM breaks down when a nonce
    // repeats.
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<char>(number >> (8 * (7 - i)));
    aesGcm gcm(aesGcm::mode::seal, key);
    // Has to come after the length is written, because frameAad copies it out of the frame.
    std::string aad = frameAad(frame, offset, transfer);
    gcm.start(bytes(iv), bytes(aad), aad.size());
    // Encrypts in place from the fifth byte on. The length stays readable, as the decoder needs it
    // to find where the frame ends.
    gcm.update(bytes(frame) + 4, bytes(frame) + 4, plaintext.size());
    gcm.sealTag(bytes(frame) + 4 + plaintext.size());
    return frame;
}

// The plaintext of frame number `number`, or nothing if it is not authentic.
std::optional<std::string> openFrame(const aeadKey& key, std::uint64_t number, std::string_view frame,
                                     std::uint64_t offset = 0, std::string_view transfer = {}) {
    std::string iv(12, '\0');
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<char>(number >> (8 * (7 - i)));
    // The frame must have at least 20 bytes, the length and a tag; with fewer the unsigned
    // subtraction would wrap round to a huge size.
    std::string plain(frame.size() - 4 - client::sealedTagSize, '\0');
    aesGcm gcm(aesGcm::mode::open, key);
    std::string aad = frameAad(frame, offset, transfer);
    gcm.start(bytes(iv), bytes(aad), aad.size());
    gcm.update(bytes(frame) + 4, bytes(plain), plain.size());
    // The tag can be judged only once all the ciphertext has gone through update. Until then plain
    // is unproven, so it is dropped on failure.
    if (!gcm.opened(bytes(frame) + 4 + plain.size())) return std::nullopt;
    return plain;
}

// A data frame sealed in place, as the sender does it.
std::string dataFrame(sealedEncoder& encoder, std::string_view chunk) {
    // Leaves room for the length and the kind byte, which sealChunk fills in around the chunk that
    // is already in place.
    std::string frame(client::sealedPrefixSize, '\0');
    frame += chunk;
    // Filler for the tag. sealChunk must overwrite all of it, as a byte left standing would keep
    // the frame from opening.
    frame.append(client::sealedTagSize, '\x5a');
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so cannot be used
    // in a function that returns one.
    EXPECT_EQ(encoder.sealChunk(frame.data(), chunk.size()), frame.size());
    return frame;
}

// The frames of data in chunks of at most chunk bytes, announcing size, with
// a probe after every probeEvery-th frame (none if 0) and one after the end.
std::vector<std::string> sealedStream(const aeadKey& key, std::string_view data, std::optional<std::uint64_t> size,
                                      std::size_t chunk = client::maxSealedChunk, std::size_t probeEvery = 0) {
    // A new encoder for each stream, so the header is always frame 0 and two streams under
    // different keys have matching numbers.
    sealedEncoder encoder(key);
    std::vector<std::string> frames{encoder.header(size)};
    // Empty data makes no data frame at all, which is needed because the decoder refuses an empty
    // one.
    for (std::size_t at = 0; at < data.size(); at += chunk) {
        frames.push_back(dataFrame(encoder, data.substr(at, std::min(chunk, data.size() - at))));
        // The count includes the header and earlier probes. With probeEvery 3, the header and two
        // data frames make 3 and a probe follows as the fourth; two more data frames make 6 and
        // bring the next probe.
        if (probeEvery && frames.size() % probeEvery == 0) frames.push_back(encoder.probe());
    }
    frames.push_back(encoder.end());
    // A probe after the end is still valid, and the decoder must stay complete when it meets one.
    if (probeEvery) frames.push_back(encoder.probe());
    return frames;
}

std::string joined(const std::vector<std::string>& frames) {
    std::string out;
    for (const auto& f : frames) out += f;
    return out;
}

// What a decoder reported once its input was used up or refused. data holds everything yielded
// before a fault, so it can be non-empty even when state is corrupt.
struct decoded {
    std::string data;
    sealedDecoder::state state;
    std::string fault;
    std::optional<std::uint64_t> declared;
    std::optional<bool> stored;
};

// How the wire is cut into the pieces the decoder is given.
enum class split { whole, bytes, random };

// Cuts wire into pieces and hands each to one decoder, calling next until it takes nothing more.
// With ended false the end of input is not announced, which leaves a decoder that is still waiting
// in its waiting state. An empty wire goes straight to the end of input.
decoded decode(const aeadKey& key, std::string_view wire, split how, direction from = direction::senderToReceiver,
               bool ended = true, unsigned seed = 1) {
    sealedDecoder decoder(key, from);
    std::mt19937 random(seed);
    decoded out;
    for (std::size_t at = 0; at < wire.size();) {
        // Larger than what is left after the first piece, but substr cuts it to the end of wire.
        std::size_t piece = wire.size();
        if (how == split::bytes) piece = 1;
        // The upper bound exceeds the largest frame, 4 + 65553 bytes, so a piece may hold one
        // whole frame and part of the next, or just a fragment. The seed makes the cuts repeat
        // from run to run.
        if (how == split::random) piece = std::uniform_int_distribution<std::size_t>(1, 70000)(random);
        std::string_view input = wire.substr(at, piece);
        at += input.size();
        // One call may take only part of the piece, so the rest is offered again. used is 0 when
        // the piece is empty or the decoder is corrupt.
        for (auto step = decoder.next(input); step.used > 0; step = decoder.next(input)) {
            input.remove_prefix(step.used);
            out.data += step.data;
        }
        // A corrupt decoder takes nothing more: the rest is not fed.
        if (!input.empty()) break;
    }
    // Turns a stream that stopped short into a truncated one. It must come before the state and
    // fault are read, and it leaves a complete stream complete and an earlier fault in place.
    if (ended) decoder.inputEnded();
    out.state = decoder.current();
    out.fault = decoder.fault();
    out.declared = decoder.declaredSize();
    out.stored = decoder.stored();
    return out;
}

// McGrew and Viega, "The Galois/Counter Mode of Operation (GCM)", test case
// 16: AES-256, a 96-bit IV, additional data, and a plaintext that ends in a
// partial block.
TEST(AesGcm, McGrewViegaTestCase16) {
    const aeadKey key = keyFrom(fromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
    const std::string iv = fromHex("cafebabefacedbaddecaf888");
    const std::string aad = fromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    // 60 bytes: three blocks of 16 and 12 bytes over.
    const std::string plaintext = fromHex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
        "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    const std::string ciphertext = fromHex(
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
        "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662");
    const std::string tag = fromHex("76fc6ece0f4e1768cddf8853bb2d551b");

    aesGcm sealer(aesGcm::mode::seal, key);
    std::string text = plaintext, sealedTag(16, '\0');
    sealer.start(bytes(iv), bytes(aad), aad.size());
    sealer.update(bytes(text), bytes(text), text.size());  // in place
    sealer.sealTag(bytes(sealedTag));
    EXPECT_EQ(text, ciphertext);
    EXPECT_EQ(sealedTag, tag);

    // Opened in pieces that do not fall on block boundaries.
    aesGcm opener(aesGcm::mode::open, key);
    // The 60 bytes go through in eight pieces of 7 and a last one of 4. The third piece, bytes 14
    // to 20, is the first to straddle a block boundary.
    std::string opened(ciphertext.size(), '\0');
    opener.start(bytes(iv), bytes(aad), aad.size());
    for (std::size_t at = 0; at < ciphertext.size(); at += 7)
        opener.update(bytes(ciphertext) + at, bytes(opened) + at, std::min<std::size_t>(7, ciphertext.size() - at));
    // Asked only after the last piece, because the tag covers the whole ciphertext and the
    // additional data.
    EXPECT_TRUE(opener.opened(bytes(tag)));
    EXPECT_EQ(opened, plaintext);

    std::string badTag = tag;
    // One bit in the last byte is enough, and it also shows that the comparison reaches the end of
    // the tag.
    badTag[15] ^= 1;
    // start begins a new message on the same context, which keeps its key, so the nonce and
    // additional data are given again.
    opener.start(bytes(iv), bytes(aad), aad.size());
    opener.update(bytes(ciphertext), bytes(opened), ciphertext.size());
    EXPECT_FALSE(opener.opened(bytes(badTag)));
    // The same context goes on after a refused message.
    opener.start(bytes(iv), bytes(aad), aad.size());
    opener.update(bytes(ciphertext), bytes(opened), ciphertext.size());
    EXPECT_TRUE(opener.opened(bytes(tag)));
}

// Each frame as the format documents it: length, then the kind and body
// sealed under the frame's number.
TEST(SealedFrames, FramesOnTheWire) {
    const aeadKey key = testKey(1);
    sealedEncoder sender(key);
    // Each call is its own statement because the calls fix the numbers: header 0, data 1, end 2,
    // probe 3.
    const std::string header = sender.header(3);
    const std::string data = dataFrame(sender, "abc");
    const std::string end = sender.end();
    const std::string probe = sender.probe();
    // Probes use up a number like any other frame.
    EXPECT_EQ(sender.sealed(), 4u);

    // 0x19 is 25: one kind byte, 8 bytes of size and 16 of tag.
    EXPECT_EQ(header.substr(0, 4), fromHex("00000019"));
    EXPECT_EQ(openFrame(key, 0, header), fromHex("01"
                                                 "0000000000000003"));
    // 0x14 is 20: one kind byte, 3 bytes of data and 16 of tag.
    EXPECT_EQ(data.substr(0, 4), fromHex("00000014"));
    EXPECT_EQ(openFrame(key, 1, data), fromHex("02"
                                               "616263"));
    // The offset is the count of stream bytes sealed before the frame. The data frame itself went
    // out at 0, and after its 3 bytes the end and the probe are at 3.
    EXPECT_EQ(openFrame(key, 2, end, 3), fromHex("03"));
    EXPECT_EQ(openFrame(key, 3, probe, 3), fromHex("05"));
    EXPECT_EQ(openFrame(key, 2, end), std::nullopt) << "the offset is part of the additional data";
    EXPECT_EQ(openFrame(key, 0, data), std::nullopt) << "the number is part of the nonce";
    // Sealing the same plaintext by hand gives the same bytes, so the in-place path of sealChunk
    // agrees with the format down to the tag.
    EXPECT_EQ(rawFrame(key, 1,
                       fromHex("02"
                               "616263")),
              data);

    // An unknown size is sent as eight ff bytes, so the header keeps its size field either way.
    sealedEncoder unknown(key);
    EXPECT_EQ(openFrame(key, 0, unknown.header(std::nullopt)), fromHex("01"
                                                                       "ffffffffffffffff"));

    // Headers that say what the stream carries add a kind byte after the size. A file's name
    // follows it and runs to the end of the body, with no length of its own. Three headers from
    // one encoder are possible because the encoder does not enforce frame order; that is left to
    // the decoder.
    sealedEncoder kinds(key);
    EXPECT_EQ(openFrame(key, 0, kinds.header({7, contentKind::file, "a b"})), fromHex("01"
                                                                                      "0000000000000007"
                                                                                      "01"
                                                                                      "612062"));
    EXPECT_EQ(openFrame(key, 1, kinds.header({std::nullopt, contentKind::archive, {}})), fromHex("01"
                                                                                                 "ffffffffffffffff"
                                                                                                 "02"));
    EXPECT_EQ(openFrame(key, 2, kinds.header({2, contentKind::text, {}})), fromHex("01"
                                                                                   "0000000000000002"
                                                                                   "03"));

    // The receiver's frames have a numbering of their own that also starts at 0. The verdict's
    // body is one byte, 01 for stored and 00 for not stored.
    sealedEncoder receiver(key);
    EXPECT_EQ(openFrame(key, 0, receiver.verdict(true)), fromHex("04"
                                                                 "01"));
    EXPECT_EQ(openFrame(key, 1, receiver.verdict(false)), fromHex("04"
                                                                  "00"));
}

// Sends streams of sizes around the 65536-byte chunk limit, with and without an announced size,
// and expects the same data back however the wire is cut. With full chunks, 65537 bytes need a
// second data frame that holds a single byte, and size 0 gives a stream with no data frame.
TEST(SealedFrames, StreamsSurviveAnySplit) {
    const aeadKey key = testKey(2);
    for (std::size_t size : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
        const std::string data = pattern(size, static_cast<unsigned>(size));
        for (bool announced : {true, false}) {
            for (std::size_t chunk : {client::maxSealedChunk, std::size_t(1000)}) {
                const auto declared = announced ? std::optional<std::uint64_t>(size) : std::nullopt;
                // Probing every third frame puts probes between data frames and after the end, and
                // none of them may add to the data.
                const std::string wire = joined(sealedStream(key, data, declared, chunk, 3));
                for (split how : {split::whole, split::bytes, split::random}) {
                    SCOPED_TRACE("size " + std::to_string(size) + " chunk " + std::to_string(chunk) + " split " +
                                 std::to_string(static_cast<int>(how)));
                    auto out = decode(key, wire, how, direction::senderToReceiver, true, static_cast<unsigned>(size));
                    // Stops at the first combination that fails, so one defect does not repeat
                    // through all the others.
                    ASSERT_EQ(out.state, sealedDecoder::state::complete) << out.fault;
                    EXPECT_EQ(out.data, data);
                    EXPECT_EQ(out.declared, declared);
                }
            }
        }
    }
}

// Sends one header of each content kind through a decoder and expects its kind, name and size back
// unchanged.
TEST(SealedFrames, TheHeaderSaysWhatTheStreamCarries) {
    const aeadKey key = testKey(2);
    // The name with \xff is not valid UTF-8 and must still arrive byte for byte. A text of exactly
    // maxTextSize is the longest that is accepted; the tampering cases refuse one byte more.
    const streamHeader headers[] = {
        {5, contentKind::stream, {}},
        {5, contentKind::file, "photo \xff.jpg"},
        {std::nullopt, contentKind::archive, {}},
        {maxTextSize, contentKind::text, {}},
    };
    for (const streamHeader& h : headers) {
        SCOPED_TRACE(static_cast<int>(h.kind));
        sealedEncoder encoder(key);
        sealedDecoder decoder(key, direction::senderToReceiver);
        const std::string frame = encoder.header(h);
        std::string_view wire = frame;
        // used is read only after next has set it, since an empty wire ends the condition first.
        // Stopping at 0 keeps a corrupt decoder from looping for ever.
        for (std::size_t used; !wire.empty() && (used = decoder.next(wire).used) > 0;) wire.remove_prefix(used);
        // The header alone moves the decoder on to expecting data.
        EXPECT_EQ(decoder.current(), sealedDecoder::state::data) << decoder.fault();
        EXPECT_EQ(decoder.header().kind, h.kind);
        EXPECT_EQ(decoder.header().name, h.name);
        EXPECT_EQ(decoder.declaredSize(), h.size);
    }
}

// The stream bytes decoder yields from wire.
std::string fed(sealedDecoder& decoder, std::string_view wire) {
    // Does not announce the end of input, so the caller can look at the decoder, or go on feeding
    // it, in the state the frames left.
    std::string got;
    while (!wire.empty()) {
        const auto step = decoder.next(wire);
        // A corrupt decoder takes nothing, and without this the loop would never end.
        if (step.used == 0) break;
        wire.remove_prefix(step.used);
        got += step.data;
    }
    return got;
}

// A later attempt: the receiver asks for the stream from an offset, and the
// sender's frames under the attempt's key go on from there. A frame of the
// first attempt, of another transfer, or sealed for another offset is refused.
TEST(SealedFrames, AResumedStreamGoesOnFromTheOffsetOfItsTransferAlone) {
    // Every encoder starts again at number 0, so attempts and directions need keys of their own;
    // sharing one would use the same nonce twice.
    const aeadKey first = testKey(7), later = testKey(8), back = testKey(9);
    client::transferId transfer{}, another{};
    transfer[0] = 1;
    another[0] = 2;
    // The size is that of the whole stream, not of what remains. From offset 4, the two bytes "ef"
    // bring it to 6.
    const streamHeader header{6, contentKind::file, "f"};

    sealedEncoder receiver(back, transfer);
    sealedDecoder senderSide(back, direction::receiverToSender, transfer);
    // The resume is the receiver's frame 0, sealed at offset 0: the offset asked for travels in
    // the body, not in the additional data.
    const std::string resume = receiver.resume(4);
    EXPECT_EQ(openFrame(back, 0, resume, 0, std::string_view(reinterpret_cast<const char*>(transfer.data()), 16)),
              fromHex("06"
                      "0000000000000004"));
    fed(senderSide, resume);
    EXPECT_EQ(senderSide.resumeOffset(), 4u);
    EXPECT_EQ(senderSide.current(), sealedDecoder::state::verdict) << "the verdict is still due";

    // key and id are references to the locals above, which must outlive the table.
    struct caseRow {
        const char* name;
        const aeadKey& key;
        const client::transferId& id;
        std::uint64_t offset;
        bool accepted;
    } cases[] = {
        {"the attempt's own frames", later, transfer, 4, true},
        {"a frame of the first attempt", first, transfer, 4, false},
        {"a frame of another transfer", later, another, 4, false},
        {"a frame sealed for another offset", later, transfer, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The encoder counts from c.offset, so its data frame is sealed at that offset and the end
        // at two more.
        sealedEncoder sender(c.key, c.id, c.offset);
        sealedDecoder decoder(later, direction::senderToReceiver, transfer);
        // Takes the place of the header frame, which a later attempt does not send. The decoder
        // then expects a data frame as frame 0, at offset 4.
        decoder.continueAt(header, 4);
        std::string wire = dataFrame(sender, "ef");
        wire += sender.end();
        const std::string got = fed(decoder, wire);
        EXPECT_EQ(decoder.complete(), c.accepted) << decoder.fault();
        EXPECT_EQ(got, c.accepted ? "ef" : "");
        // fault() gives an empty string, not null, while nothing is wrong, so it can be compared
        // in both outcomes.
        EXPECT_STREQ(decoder.fault(), c.accepted ? "" : texts::frameForged);
    }
}

// A later attempt of an archive whose sender goes back: its first frame names
// an offset before the one asked for, and the data frames go on from there.
// Going back anywhere else, or from the receiver, corrupts the stream.
TEST(SealedFrames, AnArchiveGoesBackOnlyAsTheSendersFirstFrameOfALaterAttempt) {
    const aeadKey key = testKey(10);
    const streamHeader archive{10, contentKind::archive, {}}, file{10, contentKind::file, "f"};
    // Built for offset 6, the one asked for. The go-back frame is sealed there, and only the
    // frames after it count from the new offset.
    sealedEncoder sender(key, {}, 6);
    std::string wire = sender.goBack(2);
    // Eight bytes from offset 2 reach the archive's size of 10. Had the decoder kept counting from
    // 6 it would have found 14.
    wire += dataFrame(sender, "cdefghij");
    wire += sender.end();
    sealedDecoder decoder(key, direction::senderToReceiver);
    decoder.continueAt(archive, 6);
    EXPECT_EQ(fed(decoder, wire), "cdefghij");
    EXPECT_TRUE(decoder.complete()) << decoder.fault();
    EXPECT_EQ(decoder.wentBackTo(), 2u);
    EXPECT_EQ(decoder.startedOver(), 0u);

    // Each row breaks one rule. The row after a data frame names 6, an offset that would be
    // allowed, so only its late position can cause the refusal.
    struct caseRow {
        const char* name;
        direction from;
        const streamHeader* header;  // continued at 6; none: a first attempt
        std::uint64_t to;
        unsigned before;  // data bytes sent first
        const char* fault;
    } cases[] = {
        {"from the receiver", direction::receiverToSender, nullptr, 0, 0, texts::frameMisdirected},
        {"in a first attempt", direction::senderToReceiver, nullptr, 0, 0, texts::frameMalformed},
        {"for a file", direction::senderToReceiver, &file, 2, 0, texts::frameMalformed},
        {"beyond the offset asked for", direction::senderToReceiver, &archive, 7, 0, texts::frameMalformed},
        {"after a data frame", direction::senderToReceiver, &archive, 6, 1, texts::frameMalformed},
        {"twice", direction::senderToReceiver, &archive, 2, 0, texts::frameMalformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts where the decoder continues, so the frames are authentic and the fault is about
        // the go-back and not about a forged frame.
        sealedEncoder encoder(key, {}, c.header ? 6 : 0);
        std::string frames;
        if (c.before > 0) frames += dataFrame(encoder, "g");
        frames += encoder.goBack(c.to);
        // The string_view compares the text; == on two const char pointers would compare
        // addresses. The first go-back is valid here and the second one is the fault.
        if (std::string_view(c.name) == "twice") frames += encoder.goBack(c.to);
        sealedDecoder side(key, c.from);
        if (c.header) side.continueAt(*c.header, 6);
        fed(side, frames);
        EXPECT_EQ(side.current(), sealedDecoder::state::corrupt);
        EXPECT_STREQ(side.fault(), c.fault);
    }
}

// The receiver may probe before and after its verdict. A verdict of not stored also ends in the
// complete state, so callers must read stored to learn the outcome.
TEST(SealedFrames, VerdictsAndProbes) {
    const aeadKey key = testKey(3);
    for (bool stored : {true, false}) {
        sealedEncoder receiver(key);
        std::string wire = receiver.probe();
        wire += receiver.probe();
        wire += receiver.verdict(stored);
        wire += receiver.probe();
        for (split how : {split::whole, split::bytes}) {
            auto out = decode(key, wire, how, direction::receiverToSender);
            ASSERT_EQ(out.state, sealedDecoder::state::complete) << out.fault;
            EXPECT_EQ(out.stored, stored);
        }
    }
    sealedEncoder idle(key);
    // The end of input is withheld, since announcing it before a verdict has come would make the
    // stream truncated.
    auto waiting = decode(key, idle.probe(), split::whole, direction::receiverToSender, false);
    EXPECT_EQ(waiting.state, sealedDecoder::state::verdict);
    EXPECT_EQ(waiting.stored, std::nullopt);
}

// The cancel comes from either side in place of what is due, at any point
// of the stream, and says which side gave up; with a body it is malformed.
TEST(SealedFrames, ACancelEndsTheStreamFromEitherSide) {
    const aeadKey key = testKey(4);
    sealedEncoder wireFormat(key);
    EXPECT_EQ(openFrame(key, 0, wireFormat.cancel()), fromHex("07"));
    // before seals the earlier frames with the encoder that then seals the cancel, so the cancel
    // gets the number and offset the decoder expects.
    struct caseRow {
        const char* name;
        direction from;
        std::function<std::string(sealedEncoder&)> before;
        const char* fault;
    } cases[] = {
        {"the sender, before the header", direction::senderToReceiver, [](sealedEncoder&) { return std::string(); },
         texts::senderCancelled},
        {"the sender, mid-stream", direction::senderToReceiver,
         [](sealedEncoder& e) {
             // The header becomes frame 0 and the data frame 1, which leaves the cancel as frame 2
             // at offset 3.
             std::string wire = e.header(10);
             return wire + dataFrame(e, "abc");
         },
         texts::senderCancelled},
        {"the receiver, after probes", direction::receiverToSender,
         [](sealedEncoder& e) {
             std::string wire = e.probe();
             return wire + e.probe();
         },
         texts::receiverCancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sealedEncoder side(key);
        std::string wire = c.before(side);
        wire += side.cancel();
        for (split how : {split::whole, split::bytes}) {
            // The cancel has to end the stream by itself, so the end of input is not announced.
            auto out = decode(key, wire, how, c.from, false);
            EXPECT_EQ(out.state, sealedDecoder::state::corrupt);
            EXPECT_EQ(out.fault, c.fault);
        }
    }
    sealedDecoder cancelled(key, direction::senderToReceiver);
    sealedEncoder again(key);
    std::string frame = again.cancel();
    for (std::string_view input = frame; !input.empty();) input.remove_prefix(cancelled.next(input).used);
    // A cancelled stream is in the corrupt state like a damaged one; this is what tells the two
    // apart without comparing texts.
    EXPECT_TRUE(cancelled.cancelled());
    // Sealed by hand with one byte after the kind, so it is authentic and is refused for its
    // shape.
    EXPECT_EQ(decode(key, rawFrame(key, 0, fromHex("0700")), split::whole).fault, texts::frameMalformed);
}

// A stream of the sender's and what is done to it on the way. Frames are
// numbered in the order they are sealed: one encoder call a statement, as the
// operands of + are sealed in no fixed order.
struct tampering {
    const char* name;
    std::function<std::string(std::vector<std::string>&)> wire;  // from the frames of the sender's stream
    const char* fault;
};

// Works on a copy. Flipping the lowest bit lowers an odd byte by one and raises an even one; at
// must lie within the frame.
std::string flip(std::string frame, std::size_t at) {
    frame[at] ^= 0x01;
    return frame;
}

// Runs each damaged stream through all three ways of cutting, as the fault must not depend on
// where the pieces end. In the sender's stream, f[0] is the header, f[1] to f[3] the data frames
// and f[4] the end.
TEST(SealedFrames, TamperedStreamsAreRefused) {
    const aeadKey key = testKey(4);
    const aeadKey otherKey = testKey(5);
    // header, three data frames, end.
    const std::string data = pattern(3 * 5000, 4);
    const auto stream = [&](const aeadKey& k) { return sealedStream(k, data, data.size(), 5000); };
    // Each call gives a new encoder at number 0, for cases whose frames are authentic but come in
    // a wrong order or with wrong contents.
    const auto sender = [&] { return sealedEncoder(key); };
    const std::string chunk = data.substr(0, 5000);
    // 0x00010012 is 65554, one more than the largest length: 65536 bytes of data, the kind byte
    // and the 16-byte tag.
    const std::string oversized = fromHex("00010012") + std::string(65554, 'x');  // 65553 + 1

    // The tag is checked before the kind and body, so a changed or misplaced frame counts as
    // forged whatever it holds. To reach the later checks, a case has to seal its bad frame
    // properly under the right key and number.
    const std::vector<tampering> cases = {
        {"a flipped byte in the header",
         [](auto& f) {
             // Byte 6 is within the sealed size, which occupies bytes 5 to 12.
             f[0] = flip(f[0], 6);
             return joined(f);
         },
         texts::frameForged},
        {"a flipped byte in a data frame",
         [](auto& f) {
             f[2] = flip(f[2], 100);
             return joined(f);
         },
         texts::frameForged},
        {"a flipped bit in a data frame's tag",
         [](auto& f) {
             f[1] = flip(f[1], f[1].size() - 1);
             return joined(f);
         },
         texts::frameForged},
        {"a flipped byte in the end",
         [](auto& f) {
             f[4] = flip(f[4], 4);
             return joined(f);
         },
         texts::frameForged},
        {"a length one shorter",
         [](auto& f) {
             // A frame of 5000 bytes has the length 5017, or 0x1399. Flipping the low bit of its
             // last byte gives 0x1398, one less, so the decoder looks for the tag one byte too
             // early.
             f[1] = flip(f[1], 3);
             return joined(f);
         },
         texts::frameForged},
        {"a dropped data frame",
         [](auto& f) {
             // The frame sealed as number 3 now arrives where number 2 is due, so its nonce and
             // offset no longer match.
             f.erase(f.begin() + 2);
             return joined(f);
         },
         texts::frameForged},
        {"two data frames swapped",
         [](auto& f) {
             std::swap(f[1], f[2]);
             return joined(f);
         },
         texts::frameForged},
        {"a data frame replayed",
         [](auto& f) {
             f.insert(f.begin() + 2, f[1]);
             return joined(f);
         },
         texts::frameForged},
        {"the header replayed at the end",
         [](auto& f) {
             // The copy arrives as the sixth frame and is opened as number 5, so it fails its tag
             // before the decoder could see a second header.
             f.push_back(f[0]);
             return joined(f);
         },
         texts::frameForged},
        {"a frame from another session",
         [&](auto& f) {
             // The number, length and offset all match the frame it replaces; only the key
             // differs.
             f[2] = stream(otherKey)[2];
             return joined(f);
         },
         texts::frameForged},
        {"another session's stream", [&](auto&) { return joined(stream(otherKey)); }, texts::frameForged},
        {"cut before the end",
         [](auto& f) {
             f.pop_back();
             return joined(f);
         },
         texts::truncated},
        {"cut in the middle of the end", [](auto& f) { return joined(f).substr(0, joined(f).size() - 9); },
         texts::truncated},
        {"cut in the middle of a data frame", [](auto& f) { return f[0] + f[1].substr(0, 2500); }, texts::truncated},
        {"cut in a length", [](auto& f) { return f[0] + f[1].substr(0, 2); }, texts::truncated},
        {"nothing at all", [](auto&) { return std::string(); }, texts::truncated},
        {"an oversized length", [&](auto& f) { return f[0] + oversized; }, texts::frameLength},
        {"a length too short for a tag", [](auto& f) { return f[0] + fromHex("00000010") + std::string(16, 'x'); },
         texts::frameLength},
        {"data before the header",
         [&](auto&) {
             auto e = sender();
             std::string w = dataFrame(e, chunk);
             w += e.header(5000);
             return w + e.end();
         },
         texts::noHeader},
        {"an end without a header", [&](auto&) { return sender().end(); }, texts::noHeader},
        {"a second header",
         [&](auto&) {
             auto e = sender();
             std::string w = e.header(std::nullopt);
             return w + e.header(std::nullopt);
         },
         texts::secondHeader},
        {"data after the end",
         [&](auto&) {
             auto e = sender();
             std::string w = e.header(std::nullopt);
             w += e.end();
             return w + dataFrame(e, chunk);
         },
         texts::frameAfterEnd},
        {"more data than announced",
         [&](auto&) {
             // The data frame alone passes the announced size, so it is refused at once without
             // waiting for the end.
             auto e = sender();
             std::string w = e.header(4999);
             return w + dataFrame(e, chunk);
         },
         texts::sizeMismatch},
        {"an end short of the announced size",
         [&](auto&) {
             // All 5000 bytes fit within 5001 and are handed out; the shortfall shows only when
             // the end arrives.
             auto e = sender();
             std::string w = e.header(5001);
             w += dataFrame(e, chunk);
             return w + e.end();
         },
         texts::sizeMismatch},
        {"a verdict towards the receiver",
         [&](auto&) {
             auto e = sender();
             std::string w = e.header(0);
             return w + e.verdict(true);
         },
         texts::frameMisdirected},
        {"an unknown kind", [&](auto&) { return rawFrame(key, 0, fromHex("7f")); }, texts::frameMalformed},
        {"a resume from the sender",
         [&](auto&) {
             return rawFrame(key, 0,
                             fromHex("06"
                                     "0000000000000000"));
         },
         texts::frameMisdirected},
        {"a short header",
         [&](auto&) {
             // Seven bytes of size where eight are due.
             return rawFrame(key, 0,
                             fromHex("01"
                                     "00000000000000"));
         },
         texts::frameMalformed},
        {"a header of an unknown content kind",
         [&](auto&) {
             return rawFrame(key, 0,
                             fromHex("01"
                                     "ffffffffffffffff"
                                     "04"));
         },
         texts::frameMalformed},
        {"a plain stream's kind spelt out",
         [&](auto&) {
             // A header of a size alone already means a plain stream, so a kind byte of 00 would
             // be a second spelling of the same header.
             return rawFrame(key, 0,
                             fromHex("01"
                                     "ffffffffffffffff"
                                     "00"));
         },
         texts::frameMalformed},
        {"a file without a name",
         [&](auto&) {
             return rawFrame(key, 0,
                             fromHex("01"
                                     "0000000000000001"
                                     "01"));
         },
         texts::frameMalformed},
        {"a file's name too long",
         [&](auto&) {
             // The encoder seals this name as given, so the limit has to be enforced by the
             // decoder.
             return sender().header({1, contentKind::file, std::string(256, 'n')});
         },
         texts::frameMalformed},
        {"a text of unknown size",
         [&](auto&) {
             // A text has to announce its size, unlike a stream or an archive, so that its length
             // can be checked from the header.
             return sender().header({std::nullopt, contentKind::text, {}});
         },
         texts::frameMalformed},
        {"a text longer than a text may be",
         [&](auto&) {
             return sender().header({maxTextSize + 1, contentKind::text, {}});
         },
         texts::frameMalformed},
        {"an archive's header with more after its kind",
         [&](auto&) {
             return rawFrame(key, 0,
                             fromHex("01"
                                     "ffffffffffffffff"
                                     "02"
                                     "00"));
         },
         texts::frameMalformed},
        {"an empty data frame", [&](auto&) { return sender().header(std::nullopt) + rawFrame(key, 1, fromHex("02")); },
         texts::frameMalformed},
        {"a probe with a body", [&](auto&) { return rawFrame(key, 0, fromHex("0500")); }, texts::frameMalformed},
    };
    for (const auto& c : cases) {
        // Made anew for each case, because the cases edit the frames they are given.
        auto frames = stream(key);
        const std::string wire = c.wire(frames);
        for (split how : {split::whole, split::bytes, split::random}) {
            SCOPED_TRACE(std::string(c.name) + ", split " + std::to_string(static_cast<int>(how)));
            // Announces the end of input, without which the streams that are cut short would just
            // stay waiting.
            auto out = decode(key, wire, how);
            EXPECT_EQ(out.state, sealedDecoder::state::corrupt);
            EXPECT_STREQ(out.fault.c_str(), c.fault);
            // Nothing of a refused frame reaches the output.
            EXPECT_TRUE(std::string_view(data).starts_with(out.data)) << out.data.size();
        }
    }
}

// The same checks for the receiver's direction, where only probes and one verdict are expected.
TEST(SealedFrames, TamperedVerdictsAreRefused) {
    const aeadKey key = testKey(6);
    const auto receiver = [&] { return sealedEncoder(key); };
    // A verdict frame has 22 bytes: 4 of length, the kind, the answer and 16 of tag. Byte 4 is
    // therefore the sealed kind, and byte 20 lies in the tag.
    const std::vector<tampering> cases = {
        {"a flipped byte in the verdict", [&](auto&) { return flip(receiver().verdict(true), 4); }, texts::frameForged},
        {"the verdict flipped in the tag", [&](auto&) { return flip(receiver().verdict(false), 20); },
         texts::frameForged},
        {"a dropped probe",
         [&](auto&) {
             auto e = receiver();
             // Sealed and thrown away: it uses up number 0, so the verdict is sealed as 1 while
             // the decoder opens it as 0.
             e.probe();
             return e.verdict(true);
         },
         texts::frameForged},
        {"a verdict under another key", [&](auto&) { return sealedEncoder(testKey(7)).verdict(true); },
         texts::frameForged},
        {"a header towards the sender", [&](auto&) { return receiver().header(1); }, texts::frameMisdirected},
        {"a second verdict",
         [&](auto&) {
             auto e = receiver();
             std::string w = e.verdict(false);
             return w + e.verdict(true);
         },
         texts::frameAfterEnd},
        {"a verdict of neither kind", [&](auto&) { return rawFrame(key, 0, fromHex("0402")); }, texts::frameMalformed},
        {"no verdict", [&](auto&) { return receiver().probe(); }, texts::truncated},
    };
    for (const auto& c : cases) {
        // The cases build their own wire and ignore this argument, which only satisfies the
        // signature shared with the sender's table.
        std::vector<std::string> none;
        const std::string wire = c.wire(none);
        for (split how : {split::whole, split::bytes}) {
            SCOPED_TRACE(std::string(c.name) + ", split " + std::to_string(static_cast<int>(how)));
            auto out = decode(key, wire, how, direction::receiverToSender);
            EXPECT_EQ(out.state, sealedDecoder::state::corrupt);
            EXPECT_STREQ(out.fault.c_str(), c.fault);
        }
    }
}

// Once corrupt, a decoder stays so: it takes no further input, not even a valid frame, and keeps
// its first fault.
TEST(SealedFrames, CorruptDecoderTakesNothingMore) {
    const aeadKey key = testKey(8);
    sealedDecoder decoder(key, direction::senderToReceiver);
    const std::string bad = fromHex("ffffffff");
    // The length is refused as soon as its 4 bytes are in, before anything of the body has
    // arrived.
    EXPECT_EQ(decoder.next(bad).used, 4u);
    ASSERT_EQ(decoder.current(), sealedDecoder::state::corrupt);
    sealedEncoder encoder(key);
    EXPECT_EQ(decoder.next(encoder.header(0)).used, 0u);
    // The end of input must not replace the first fault with the one for a truncated stream.
    decoder.inputEnded();
    EXPECT_STREQ(decoder.fault(), texts::frameLength);
}

}  // namespace
}  // namespace plix::test
