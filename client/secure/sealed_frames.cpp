/*
 * Seals one direction of a transfer into numbered AES-256-GCM frames and opens them again on the
 * other side. The encoder builds each frame in place and encrypts it over itself, while the
 * decoder is fed input piece by piece and moves through length, sealed bytes and tag until one
 * frame is whole. The two sides never send the frame number or the stream offset: each keeps its
 * own count and feeds it to GCM, so both must advance in step or the next tag fails. Stream bytes
 * are handed out after their tag has been checked, and the first failure leaves the decoder
 * corrupt for good.
 */
#include "secure/sealed_frames.hpp"

#include "report/client_texts.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace plix::client {
namespace {

constexpr std::uint64_t unknownSize = ~std::uint64_t(0);
constexpr std::uint64_t lastFrame = ~std::uint64_t(0);
constexpr std::size_t headerBodySize = 8;
// The extra 1 is the kind byte, which is encrypted together with the body.
constexpr std::size_t maxPlaintext = 1 + maxSealedChunk;
constexpr std::size_t minLength = 1 + sealedTagSize;
constexpr std::size_t maxLength = maxPlaintext + sealedTagSize;
constexpr unsigned char storedByte = 0x01;
constexpr unsigned char notStoredByte = 0x00;

// Writes the low bytes of value, most significant first: with 4 bytes, 117 becomes 00 00 00 75.
// Higher bits that do not fit are dropped without notice, so the caller picks a width that holds
// the value.
void putBigEndian(unsigned char* out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * (bytes - 1 - i)));
}

std::uint64_t getBigEndian(const unsigned char* in, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | in[i];
    return value;
}

// 4 zero bytes, then the frame's number.
void frameNonce(std::uint64_t number, unsigned char* iv) {
    std::memset(iv, 0, aesGcm::ivSize - 8);
    putBigEndian(iv + aesGcm::ivSize - 8, number, 8);
}

constexpr std::size_t offsetSize = 8;
// Both sides must build these bytes identically, since a difference in any of them makes the tag
// fail.
constexpr std::size_t aadSize = sealedLengthSize + transferIdSize + offsetSize;

// A frame's additional data: its length bytes, the transfer, the offset.
void frameAad(const unsigned char* length, const transferId& transfer, std::uint64_t offset, unsigned char* aad) {
    std::memcpy(aad, length, sealedLengthSize);
    std::memcpy(aad + sealedLengthSize, transfer.data(), transferIdSize);
    putBigEndian(aad + sealedLengthSize + transferIdSize, offset, offsetSize);
}

// OpenSSL reports success as 1 and failure as 0 or a negative number, so anything but 1 throws.
void check(int result, const char* what) {
    if (result != 1) throw std::runtime_error(what);
}

}  // namespace

// The mode is fixed for the life of the object: start() passes -1 to keep the direction set here.
aesGcm::aesGcm(mode m, const aeadKey& key) : ctx_(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free) {
    const int enc = m == mode::seal ? 1 : 0;
    if (!ctx_) throw std::runtime_error("AES-256-GCM is not available");
    // The cipher first, then the IV's length, then the key: its schedule is
    // kept for every message that start() begins.
    check(EVP_CipherInit_ex(ctx_.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, enc),
          "AES-256-GCM is not available");
    check(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(ivSize), nullptr),
          "AES-256-GCM refused the IV length");
    check(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, key.data(), nullptr, enc), "AES-256-GCM refused the key");
}

void aesGcm::start(const unsigned char* iv, const unsigned char* aad, std::size_t aadSize) {
    int len = 0;
    // The null cipher and key leave those set by the constructor in place, so a new IV is enough
    // to begin another message.
    check(EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv, -1), "AES-256-GCM refused the IV");
    // A null output buffer tells OpenSSL that these bytes are additional data: authenticated, not
    // encrypted. They must go in before the first update() of the message.
    check(EVP_CipherUpdate(ctx_.get(), nullptr, &len, aad, static_cast<int>(aadSize)), "AES-256-GCM failed");
}

void aesGcm::update(const unsigned char* in, unsigned char* out, std::size_t n) {
    int len = 0;
    // GCM encrypts as a stream: out gets exactly n bytes.
    check(EVP_CipherUpdate(ctx_.get(), out, &len, in, static_cast<int>(n)), "AES-256-GCM failed");
}

void aesGcm::sealTag(unsigned char* tag) {
    unsigned char none[16];  // GCM's final step writes nothing
    int len = 0;
    check(EVP_CipherFinal_ex(ctx_.get(), none, &len), "AES-256-GCM failed");
    check(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tagSize), tag),
          "AES-256-GCM gave no tag");
}

bool aesGcm::opened(const unsigned char* tag) {
    int len = 0;
    // OpenSSL only reads the tag it is given to check.
    check(EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tagSize),
                              const_cast<unsigned char*>(tag)),
          "AES-256-GCM refused the tag");
    unsigned char none[16];
    // The final step compares the tags, which is why the expected tag has to be set before it.
    if (EVP_CipherFinal_ex(ctx_.get(), none, &len) == 1) return true;
    ERR_clear_error();  // a forged message is no fault of OpenSSL's
    return false;
}

// Here n counts the kind byte too, and the frame needs room for the tag after the plaintext. For a
// chunk of 100 stream bytes n is 101, the length field says 117 and the whole frame takes 121
// bytes.
void sealedEncoder::seal(unsigned char* frame, std::size_t n) {
    if (exhausted_) throw std::runtime_error("no frame numbers left under this key");
    // The length goes in first because frameAad() reads it back from the frame.
    putBigEndian(frame, n + sealedTagSize, sealedLengthSize);
    unsigned char iv[aesGcm::ivSize];
    frameNonce(next_, iv);
    unsigned char aad[aadSize];
    frameAad(frame, transfer_, offset_, aad);
    gcm_.start(iv, aad, sizeof aad);
    unsigned char* plain = frame + sealedLengthSize;
    // This must come after the additional data took the old offset and before the kind byte is
    // encrypted in place. Only data frames move the offset, by their stream bytes without the
    // kind: 101 moves it by 100.
    if (static_cast<sealedKind>(plain[0]) == sealedKind::data) offset_ += n - 1;
    gcm_.update(plain, plain, n);
    gcm_.sealTag(plain + n);
    // The last number is used once. Incrementing past it would wrap to 0 and repeat a nonce under
    // the same key, so a flag stops the next call instead.
    if (next_ == lastFrame)
        exhausted_ = true;
    else
        ++next_;
}

// Builds a frame in a buffer of its own: a gap for the length, the kind, a copy of the body, and
// space for the tag that seal() fills.
std::string sealedEncoder::control(sealedKind kind, std::string_view body) {
    std::string frame(sealedOverhead + body.size(), '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(frame.data());
    bytes[sealedLengthSize] = static_cast<unsigned char>(kind);
    std::copy(body.begin(), body.end(), frame.begin() + sealedPrefixSize);
    seal(bytes, 1 + body.size());
    return frame;
}

// A file of 5 bytes named a.txt gives a body of 8 + 1 + 5 = 14 bytes. Sealing a header leaves the
// offset alone, so a sender that starts over from a later offset has to call startAt(0) before its
// data frames.
std::string sealedEncoder::header(const streamHeader& h) {
    unsigned char size[headerBodySize];
    putBigEndian(size, h.size.value_or(unknownSize), headerBodySize);
    std::string body(reinterpret_cast<const char*>(size), sizeof size);
    // A plain stream is recognised by the missing kind byte, and acceptHeader() refuses one that
    // spells it out.
    if (h.kind != contentKind::stream) body += static_cast<char>(h.kind);
    if (h.kind == contentKind::file) body += h.name;
    return control(sealedKind::header, body);
}

// The stream bytes must already be in place, and n within its limits, as it is not checked here.
std::size_t sealedEncoder::sealChunk(char* frame, std::size_t n) {
    auto* bytes = reinterpret_cast<unsigned char*>(frame);
    bytes[sealedLengthSize] = static_cast<unsigned char>(sealedKind::data);
    seal(bytes, 1 + n);
    return sealedOverhead + n;
}

std::string sealedEncoder::end() { return control(sealedKind::end, {}); }

std::string sealedEncoder::verdict(bool stored) {
    const char body = static_cast<char>(stored ? storedByte : notStoredByte);
    return control(sealedKind::verdict, std::string_view(&body, 1));
}

std::string sealedEncoder::probe() { return control(sealedKind::probe, {}); }

std::string sealedEncoder::cancel() { return control(sealedKind::cancel, {}); }

std::string sealedEncoder::resume(std::uint64_t offset) {
    unsigned char body[offsetSize];
    putBigEndian(body, offset, offsetSize);
    return control(sealedKind::resume, std::string_view(reinterpret_cast<const char*>(body), sizeof body));
}

std::string sealedEncoder::goBack(std::uint64_t offset) {
    unsigned char body[offsetSize];
    putBigEndian(body, offset, offsetSize);
    std::string frame =
        control(sealedKind::goBack, std::string_view(reinterpret_cast<const char*>(body), sizeof body));
    // The offset changes only after sealing: the decoder checks this frame against the offset it
    // asked for, and the frames after it against the earlier one.
    offset_ = offset;
    return frame;
}

// The plaintext buffer is allocated once at the largest size startFrame() lets through, so no
// frame can overrun it.
sealedDecoder::sealedDecoder(const aeadKey& key, direction from, const transferId& transfer)
    : gcm_(aesGcm::mode::open, key),
      from_(from),
      state_(from == direction::senderToReceiver ? state::header : state::verdict),
      plain_(new unsigned char[maxPlaintext]),
      transfer_(transfer) {}

// Takes up a broken stream in a new decoder: with received_ set to offset, the first frame has to
// be sealed at that offset to authenticate. The offset must not exceed a known size, because
// accept() subtracts one from the other.
void sealedDecoder::continueAt(const streamHeader& h, std::uint64_t offset) {
    header_ = h;
    received_ = offset;
    state_ = state::data;
    mayStartOver_ = true;
    wentBackTo_.reset();
}

// One call handles at most one part of a frame, so the caller loops, dropping the used bytes each
// time. Input may be cut anywhere, even inside the length. A corrupt decoder uses 0 bytes, so the
// loop must also stop on that state.
sealedDecoder::step sealedDecoder::next(std::string_view input) {
    if (state_ == state::corrupt || input.empty()) return {0, {}};
    switch (part_) {
    case part::length: {
        const std::size_t used = gather(length_, sealedLengthSize, input);
        if (have_ == sealedLengthSize) startFrame();
        return {used, {}};
    }
    case part::sealed: {
        const std::size_t used = std::min(input.size(), sealedSize_ - have_);
        // Decrypts as bytes arrive, but the result stays inside plain_ until finishFrame() has
        // checked the tag.
        gcm_.update(reinterpret_cast<const unsigned char*>(input.data()), plain_.get() + have_, used);
        have_ += used;
        if (have_ == sealedSize_) {
            part_ = part::tag;
            have_ = 0;
        }
        return {used, {}};
    }
    case part::tag: {
        const std::size_t used = gather(tag_, sealedTagSize, input);
        if (have_ < sealedTagSize) return {used, {}};
        return {used, finishFrame()};
    }
    }
    return {0, {}};
}

// Copies no more than the part still lacks, so bytes of the next part stay in the input. With 3 of
// 4 length bytes held and 10 offered, it takes 1.
std::size_t sealedDecoder::gather(unsigned char* to, std::size_t want, std::string_view input) {
    const std::size_t take = std::min(input.size(), want - have_);
    std::memcpy(to + have_, input.data(), take);
    have_ += take;
    return take;
}

void sealedDecoder::startFrame() {
    const std::uint64_t length = getBigEndian(length_, sealedLengthSize);
    // The length is not yet authenticated, so it is bounded before it sizes anything. The lower
    // bound also guarantees a kind byte, which finishFrame() reads without a further test.
    if (length < minLength || length > maxLength) return fail(texts::frameLength);
    if (exhausted_) return fail(texts::framesExhausted);
    unsigned char iv[aesGcm::ivSize];
    frameNonce(next_, iv);
    unsigned char aad[aadSize];
    // The receiver's frames carry no stream bytes, so its encoder stays at offset 0 and 0 is
    // expected here.
    frameAad(length_, transfer_, from_ == direction::senderToReceiver ? received_ : 0, aad);
    gcm_.start(iv, aad, sizeof aad);
    sealedSize_ = length - sealedTagSize;
    part_ = part::sealed;
    have_ = 0;
}

std::string_view sealedDecoder::finishFrame() {
    part_ = part::length;
    have_ = 0;
    // Nothing in the plaintext, not even the kind, is looked at before this check passes.
    if (!gcm_.opened(tag_)) return refuse(texts::frameForged);
    if (next_ == lastFrame)
        exhausted_ = true;
    else
        ++next_;
    const auto kind = static_cast<sealedKind>(plain_[0]);
    // Any authentic frame uses up the chance to start over or go back, even a probe.
    const bool first = std::exchange(mayStartOver_, false);
    // Points into plain_, which the next frame overwrites.
    const std::string_view body(reinterpret_cast<const char*>(plain_.get()) + 1, sealedSize_ - 1);
    if (kind == sealedKind::goBack) return acceptGoBack(body, first);
    // Clears what continueAt() set, so that accept() finds the state in which a header is due
    // instead of refusing a second one. The frame itself was still authenticated at the old
    // offset.
    if (first && kind == sealedKind::header) {
        header_ = {};
        received_ = 0;
        state_ = state::header;
        ++startedOver_;
    }
    return accept(kind, body);
}

// Only the sender's first frame of a later attempt of an archive, to an
// offset no later than the one asked for.
std::string_view sealedDecoder::acceptGoBack(std::string_view body, bool first) {
    if (from_ != direction::senderToReceiver) return refuse(texts::frameMisdirected);
    if (!first || header_.kind != contentKind::archive) return refuse(texts::frameMalformed);
    if (body.size() != offsetSize) return refuse(texts::frameMalformed);
    const std::uint64_t offset = getBigEndian(reinterpret_cast<const unsigned char*>(body.data()), offsetSize);
    // With 1000 asked for, 400 or 1000 is accepted and 1001 refused, since going forward would
    // leave a gap.
    if (offset > received_) return refuse(texts::frameMalformed);
    received_ = offset;
    wentBackTo_ = offset;
    return {};
}

// Checks the kind against the direction and the state, and returns stream bytes for data frames
// alone. A break from the switch means the kind belongs to the other direction.
std::string_view sealedDecoder::accept(sealedKind kind, std::string_view body) {
    const bool fromSender = from_ == direction::senderToReceiver;
    switch (kind) {
    case sealedKind::probe:
        if (!body.empty()) return refuse(texts::frameMalformed);
        return {};
    case sealedKind::header:
        if (!fromSender) break;
        if (state_ == state::complete) return refuse(texts::frameAfterEnd);
        if (state_ != state::header) return refuse(texts::secondHeader);
        return acceptHeader(body);
    case sealedKind::data:
        if (!fromSender) break;
        if (state_ == state::complete) return refuse(texts::frameAfterEnd);
        if (state_ != state::data) return refuse(texts::noHeader);
        if (body.empty()) return refuse(texts::frameMalformed);
        // Subtracting avoids the overflow a sum could have: with size 100 and 90 received, 10 more
        // bytes pass and 11 do not.
        if (header_.size && body.size() > *header_.size - received_) return refuse(texts::sizeMismatch);
        received_ += body.size();
        return body;
    case sealedKind::end:
        if (!fromSender) break;
        if (state_ == state::complete) return refuse(texts::frameAfterEnd);
        if (state_ != state::data) return refuse(texts::noHeader);
        if (!body.empty()) return refuse(texts::frameMalformed);
        // Catches a stream that ends short of its announced size; too many bytes were refused as
        // they came.
        if (header_.size && *header_.size != received_) return refuse(texts::sizeMismatch);
        state_ = state::complete;
        return {};
    case sealedKind::resume:
        if (fromSender) break;
        if (state_ == state::complete) return refuse(texts::frameAfterEnd);
        // One resume at most. The state stays as it was, because the verdict is still due.
        if (body.size() != offsetSize || resumeOffset_) return refuse(texts::frameMalformed);
        resumeOffset_ = getBigEndian(reinterpret_cast<const unsigned char*>(body.data()), offsetSize);
        return {};
    case sealedKind::verdict:
        if (fromSender) break;
        if (state_ == state::complete) return refuse(texts::frameAfterEnd);
        if (body.size() != 1 ||
            (static_cast<unsigned char>(body[0]) != storedByte && static_cast<unsigned char>(body[0]) != notStoredByte))
            return refuse(texts::frameMalformed);
        stored_ = static_cast<unsigned char>(body[0]) == storedByte;
        state_ = state::complete;
        return {};
    case sealedKind::cancel:
        if (!body.empty()) return refuse(texts::frameMalformed);
        cancelled_ = true;
        // A cancel is authentic but still ends in the corrupt state, so callers that must tell it
        // from damage ask cancelled().
        return refuse(fromSender ? texts::senderCancelled : texts::receiverCancelled);
    default: return refuse(texts::frameMalformed);
    }
    return refuse(texts::frameMisdirected);
}

// Reads the size, then the optional kind byte, then the name. Data frames are let in only once all
// of it has passed.
std::string_view sealedDecoder::acceptHeader(std::string_view body) {
    if (body.size() < headerBodySize) return refuse(texts::frameMalformed);
    if (std::uint64_t size = getBigEndian(reinterpret_cast<const unsigned char*>(body.data()), headerBodySize);
        size != unknownSize)
        header_.size = size;
    body.remove_prefix(headerBodySize);
    if (body.empty()) {  // a plain stream of bytes
        state_ = state::data;
        return {};
    }
    header_.kind = static_cast<contentKind>(body[0]);
    body.remove_prefix(1);
    switch (header_.kind) {
    case contentKind::file:
        if (body.empty() || body.size() > maxHeaderName) return refuse(texts::frameMalformed);
        header_.name = body;
        break;
    case contentKind::text:
        if (!header_.size || *header_.size > maxTextSize) return refuse(texts::frameMalformed);
        // A text, like an archive, has no name, so it shares the check that nothing follows the
        // kind byte.
        [[fallthrough]];
    case contentKind::archive:
        if (!body.empty()) return refuse(texts::frameMalformed);
        break;
    default: return refuse(texts::frameMalformed);  // a plain stream has no kind byte
    }
    state_ = state::data;
    return {};
}

void sealedDecoder::inputEnded() {
    // Keeps an earlier fault, which says more than truncation would.
    if (state_ != state::complete && state_ != state::corrupt) fail(texts::truncated);
}

void sealedDecoder::fail(const char* why) {
    state_ = state::corrupt;
    // Only the pointer is kept, so the text must outlive the decoder.
    fault_ = why;
}

std::string_view sealedDecoder::refuse(const char* why) {
    fail(why);
    return {};
}

}  // namespace plix::client
