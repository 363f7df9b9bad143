// The framing of a sealed transfer: every frame encrypted and authenticated
// with AES-256-GCM under the key of its direction (key_schedule.hpp).
//
// A frame, all integers big-endian:
//   length   4 bytes: L, the number of bytes that follow, 17 to 65553;
//   sealed   L - 16 bytes: the plaintext, encrypted;
//   tag      16 bytes: GCM's tag over the sealed bytes, with as additional
//            data the 4 length bytes, the transfer's id (16 bytes,
//            key_schedule.hpp) and an offset (8 bytes): for the sender's
//            frames the stream offset of their first byte (for a frame with
//            no stream bytes, of the byte that would follow), for the
//            receiver's frames 0.
// The nonce is 4 zero bytes, then the frame's number in its direction as 8
// bytes: 0 for the first frame, one more for each frame after it. No number
// is used twice under one key; a side that has sealed the last one seals no
// more.
//
// The plaintext is one byte of kind, then the kind's body:
//   0x01 header   8 bytes: the stream's size, all ones when not known; then,
//                 but for a plain stream of bytes, 1 byte of what the stream
//                 carries (contentKind), and for a file its name, 1 to
//                 maxHeaderName bytes;
//   0x02 data     1 to 65536 stream bytes;
//   0x03 end      nothing: the stream is complete (a stream whose end never
//                 arrives is truncated);
//   0x04 verdict  1 byte: 0x01 the stream was checked and stored, 0x00 not;
//   0x05 probe    nothing: a keep-alive the peer skips;
//   0x06 resume   8 bytes: the stream offset from which the receiver wants
//                 the stream, in a later attempt of a transfer whose
//                 connection broke (session/reconnect.hpp);
//   0x07 cancel   nothing: the side was interrupted (SIGINT, SIGTERM) and
//                 gives the transfer up; the last frame it sends;
//   0x08 goBack   8 bytes: the stream offset, at most the one asked for, from
//                 which an archive's data frames go on in a later attempt
//                 (an entry of the sender's input changed before the offset
//                 asked for: the stream goes on from that entry's header).
// Sender to receiver: header, data frames, end. Receiver to sender: the
// verdict. Probes may come before, between and after them, and the cancel
// from either side in place of what is due. In a later
// attempt the receiver first sends resume, and the sender's data frames go
// on from that offset with no header; or, when its input has changed since,
// the sender's first frame is a header sealed at that offset, and the
// stream starts over from offset 0 under it; or, for an archive, the
// sender's first frame is goBack sealed at that offset, and its data frames
// go on from the earlier offset it names.
//
// Since each frame's number is in its nonce, each direction of each attempt
// has its own key, and the transfer and the offset are in the additional
// data, a frame that is altered, dropped, moved, replayed, sent back to its
// sender, taken from another session or attempt, or put at another offset
// fails authentication.
#pragma once

#include "secure/key_schedule.hpp"

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace plix::client {

// The version of this framing and of the key schedule under it, which opens
// both sides' first message of the key exchange (handshake.hpp).
inline constexpr unsigned char streamVersion = 0x05;

inline constexpr std::size_t maxSealedChunk = 65536;
inline constexpr std::size_t sealedLengthSize = 4;
inline constexpr std::size_t sealedTagSize = 16;
// What precedes the stream bytes of a data frame: the length and the kind.
inline constexpr std::size_t sealedPrefixSize = sealedLengthSize + 1;
inline constexpr std::size_t sealedOverhead = sealedPrefixSize + sealedTagSize;
inline constexpr std::size_t maxSealedFrame = sealedOverhead + maxSealedChunk;

enum class sealedKind : unsigned char {
    header = 0x01,
    data = 0x02,
    end = 0x03,
    verdict = 0x04,
    probe = 0x05,
    resume = 0x06,
    cancel = 0x07,
    goBack = 0x08,
};
enum class direction { senderToReceiver, receiverToSender };

// What a stream carries:
//   stream   bytes with no name, such as standard input (a header of its size only);
//   file     one regular file, under the name its header gives;
//   archive  folders and several files: a 4-byte length, the manifest
//            (archive_manifest.hpp), then a pax tar stream;
//   text     a text of at most maxTextSize bytes, whose size is announced.
enum class contentKind : unsigned char { stream = 0x00, file = 0x01, archive = 0x02, text = 0x03 };

inline constexpr std::size_t maxHeaderName = 255;
inline constexpr std::size_t maxTextSize = 4096;

struct streamHeader {
    std::optional<std::uint64_t> size;  // none when not known
    contentKind kind = contentKind::stream;
    std::string name;  // a file's, as it is to be stored: one path component
};

// One AES-256-GCM key, set up once, for any number of messages each with an
// IV of its own. Throws std::runtime_error if OpenSSL fails.
class aesGcm {
public:
    static constexpr std::size_t ivSize = 12;
    static constexpr std::size_t tagSize = sealedTagSize;
    enum class mode { seal, open };

    aesGcm(mode m, const aeadKey& key);

    // Starts a message: its IV (ivSize bytes) and its additional data.
    void start(const unsigned char* iv, const unsigned char* aad, std::size_t aadSize);
    // Seals or opens the next n bytes of the message from in into out, which
    // may be in itself.
    void update(const unsigned char* in, unsigned char* out, std::size_t n);
    // Ends a sealed message: its tag into tag.
    void sealTag(unsigned char* tag);
    // Ends an opened message: whether tag is the one its bytes and additional
    // data give. Until then, what update() gave is not to be trusted.
    bool opened(const unsigned char* tag);

private:
    std::unique_ptr<EVP_CIPHER_CTX, void (*)(EVP_CIPHER_CTX*)> ctx_;
};

class sealedEncoder {
public:
    // The key of the direction this side sends in, the transfer's id, and
    // the stream offset of the first frame (0 but for a later attempt's sender).
    explicit sealedEncoder(const aeadKey& key, const transferId& transfer = {}, std::uint64_t offset = 0)
        : gcm_(aesGcm::mode::seal, key), transfer_(transfer), offset_(offset) {}

    std::string header(const streamHeader& h);
    std::string header(std::optional<std::uint64_t> size) {
        return header(streamHeader{.size = size, .kind = contentKind::stream, .name = {}});
    }
    // Seals in place the n stream bytes (1 to maxSealedChunk) that follow the
    // first sealedPrefixSize bytes of frame: writes the length and kind into
    // that prefix and the tag into the sealedTagSize bytes after the stream
    // bytes. The size of the frame, sealedOverhead + n.
    std::size_t sealChunk(char* frame, std::size_t n);
    std::string end();
    std::string verdict(bool stored);
    std::string probe();
    std::string cancel();
    std::string resume(std::uint64_t offset);
    // The sender of a later attempt, as its first frame: the stream goes on
    // from offset, before the one the receiver asked for.
    std::string goBack(std::uint64_t offset);

    std::uint64_t sealed() const { return next_; }  // frames so far
    // The sender of a later attempt, before its first data frame: the stream
    // goes on from offset.
    void startAt(std::uint64_t offset) { offset_ = offset; }
    std::uint64_t offset() const { return offset_; }

private:
    std::string control(sealedKind kind, std::string_view body);
    // Seals the frame whose plaintext of n bytes follows its length.
    void seal(unsigned char* frame, std::size_t n);

    aesGcm gcm_;
    transferId transfer_;
    std::uint64_t offset_;  // of the next frame's first stream byte: 0 for the receiver, which sends none
    std::uint64_t next_ = 0;  // the number of the next frame
    bool exhausted_ = false;  // the last number is spent
};

class sealedDecoder {
public:
    enum class state {
        header,  // the stream's header is due
        data,  // data frames or the end are due
        verdict,  // the verdict is due
        complete,  // the end or the verdict has come; only probes may follow
        corrupt,
    };

    // The key of the direction from, in which this side receives, and the
    // transfer's id.
    sealedDecoder(const aeadKey& key, direction from, const transferId& transfer = {});
    sealedDecoder(const sealedDecoder&) = delete;
    sealedDecoder& operator=(const sealedDecoder&) = delete;

    struct step {
        std::size_t used;  // bytes taken from the front of the input
        std::string_view data;  // stream bytes, once their frame is authentic
    };

    // Takes what it can of one frame from the front of input. data views the
    // decoder's own buffer and stays valid until the next call. Nothing once
    // the stream is corrupt.
    step next(std::string_view input);
    // The input has ended: a stream that is not complete is truncated.
    void inputEnded();

    state current() const { return state_; }
    bool complete() const { return state_ == state::complete; }
    const char* fault() const { return fault_; }  // why the stream is corrupt
    // The peer sent the cancel: the stream is corrupt, and fault() says so.
    bool cancelled() const { return cancelled_; }
    std::optional<std::uint64_t> declaredSize() const { return header_.size; }
    const streamHeader& header() const { return header_; }  // once past state::header
    std::uint64_t received() const { return received_; }
    // Receiver to sender, once complete: whether the stream was stored.
    std::optional<bool> stored() const { return stored_; }
    // Receiver to sender, in a later attempt: the offset the stream goes on from.
    std::optional<std::uint64_t> resumeOffset() const { return resumeOffset_; }
    // Sender to receiver, in a later attempt: the stream of header h goes on
    // with data frames from offset, which the receiver has asked for, or
    // starts over under a header that comes first.
    void continueAt(const streamHeader& h, std::uint64_t offset);
    // How many times the stream has started over so far.
    unsigned startedOver() const { return startedOver_; }
    // Where the sender's goBack took an archive's stream back to, if it did.
    std::optional<std::uint64_t> wentBackTo() const { return wentBackTo_; }

private:
    enum class part { length, sealed, tag };

    std::size_t gather(unsigned char* to, std::size_t want, std::string_view input);
    void startFrame();
    std::string_view finishFrame();
    std::string_view accept(sealedKind kind, std::string_view body);
    std::string_view acceptHeader(std::string_view body);
    std::string_view acceptGoBack(std::string_view body, bool first);
    void fail(const char* why);
    std::string_view refuse(const char* why);  // fails: no stream bytes

    aesGcm gcm_;
    direction from_;
    state state_;
    part part_ = part::length;
    std::size_t have_ = 0;  // bytes of the current part so far
    std::size_t sealedSize_ = 0;  // of the current frame
    unsigned char length_[sealedLengthSize] = {};
    unsigned char tag_[sealedTagSize] = {};
    std::unique_ptr<unsigned char[]> plain_;  // one frame's plaintext
    std::uint64_t next_ = 0;
    bool exhausted_ = false;
    streamHeader header_;
    std::uint64_t received_ = 0;
    std::optional<bool> stored_;
    bool cancelled_ = false;
    std::optional<std::uint64_t> resumeOffset_;
    bool mayStartOver_ = false;  // the first frame of a later attempt
    unsigned startedOver_ = 0;
    std::optional<std::uint64_t> wentBackTo_;
    transferId transfer_;
    const char* fault_ = "";
};

}  // namespace plix::client
