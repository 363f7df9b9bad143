// The keys of a sealed transfer, derived from the ISK that CPace yields, and
// the tags by which each side proves to the other that it holds the same ISK.
//
// With HKDF-SHA512, salt the CPace transcript and IKM the ISK, each of four
// labels as info gives 32 bytes; V is the stream version in decimal:
//   "plix vV sender to receiver"  the AES-256-GCM key of the sender's frames
//   "plix vV receiver to sender"  the AES-256-GCM key of the receiver's frames
//   "plix vV confirm sender"      the HMAC-SHA256 key of the sender's tag
//   "plix vV confirm receiver"    the HMAC-SHA256 key of the receiver's tag
// Two more labels give what a transfer keeps across attempts (resumption):
//   "plix vV resume secret"       32 bytes from which every later attempt's
//                                 relay code and PAKE secret are derived
//   "plix vV transfer id"         16 bytes naming the transfer in every
//                                 frame's additional data (sealed_frames.hpp)
// An attempt n >= 1 that goes on with the transfer after its connection
// broke takes, with HKDF-SHA512, IKM the resume secret, no salt and info the
// label and n as 8 big-endian bytes:
//   "plix vV attempt relay code"  8 bytes, a big-endian number whose value
//                                 modulo 10^6 is the attempt's relay code (a
//                                 bias below 10^-13, since 2^64 is so much
//                                 larger than 10^6)
//   "plix vV attempt secret"      32 bytes, the attempt's CPace password
// A side's tag is HMAC-SHA256(its confirm key, "plix vV key confirmation" ||
// transcript), 32 bytes. The transcript is CPace's initiator-responder one,
// lv_cat(Ya, ADa) || lv_cat(Yb, ADb), as each side saw it.
//
// What --verify shows both users to compare, and what binds the sender's share
// before the receiver has chosen its own (handshake.hpp), under labels of their
// own:
//   the verification string  8 bytes of HKDF-SHA512 (salt the transcript, IKM
//       the ISK, info "plix vV verification string") as a big-endian number,
//       modulo 10^8, in eight decimal digits shown in two groups of four;
//   the share commitment  SHA-256 of "plix vV share commitment" ||
//       lv(sid) || lv(AD) || lv(Y), lv being CPace's prepend_len.
//
// The version that opens both sides' first message is sent in the clear; since
// every key and tag is derived under the version a side speaks, two sides
// whose versions differ, or whose version bytes were rewritten on the way,
// share no key and fail the confirmation.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plix::client {

// Bytes that are wiped when they go; copies are moves that wipe the source.
template <std::size_t n>
class secretBytes {
public:
    secretBytes() = default;
    secretBytes(const secretBytes&) = delete;
    secretBytes& operator=(const secretBytes&) = delete;
    secretBytes(secretBytes&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
    secretBytes& operator=(secretBytes&& other) noexcept {
        bytes_ = other.bytes_;
        other.wipe();
        return *this;
    }
    ~secretBytes() { wipe(); }

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return n; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), n}; }
    void wipe() { OPENSSL_cleanse(bytes_.data(), n); }

private:
    std::array<unsigned char, n> bytes_{};
};

inline constexpr std::size_t iskSize = 64;  // CPace's ISK, cpace::keySize
inline constexpr std::size_t aeadKeySize = 32;  // AES-256
inline constexpr std::size_t confirmTagSize = 32;
using aeadKey = secretBytes<aeadKeySize>;
using confirmTag = secretBytes<confirmTagSize>;

inline constexpr std::size_t resumeSecretSize = 32;
inline constexpr std::size_t transferIdSize = 16;
using resumeSecret = secretBytes<resumeSecretSize>;
using transferId = std::array<unsigned char, transferIdSize>;

enum class side { sender, receiver };

struct sessionKeys {
    aeadKey sendKey;  // seals this side's frames
    aeadKey receiveKey;  // opens the peer's
    confirmTag myTag;  // to send to the peer
    confirmTag expectedPeerTag;  // what the peer must send
    resumeSecret resume;  // the later attempts' secrets come from it
    transferId transfer{};  // names the transfer in every frame
};

// What a later attempt of a transfer pairs and agrees its keys with.
struct attemptSecrets {
    std::string relayCode;  // six digits
    secretBytes<32> password;  // CPace's PRS
};

// The secrets of attempt n (1 and up) of the transfer whose resume secret is
// secret, at stream version. Throws std::runtime_error if OpenSSL fails.
attemptSecrets deriveAttempt(const resumeSecret& secret, unsigned version, std::uint64_t n);

// The keys and tags of side s speaking stream version; isk is the caller's to
// wipe. Throws std::runtime_error if OpenSSL cannot derive them.
sessionKeys deriveSessionKeys(side s, unsigned version, const std::array<unsigned char, iskSize>& isk,
                              std::string_view transcript);

// Whether the tag the peer sent is the one expected, in time that does not
// depend on where they differ.
bool peerTagMatches(const sessionKeys& keys, std::string_view received);

inline constexpr std::size_t commitmentSize = 32;  // SHA-256
inline constexpr std::size_t verificationDigits = 8;

// The eight digits as "1234 5678", for side-by-side comparison by the users.
// Throws std::runtime_error if OpenSSL cannot derive them.
std::string verificationString(unsigned version, const std::array<unsigned char, iskSize>& isk,
                               std::string_view transcript);

// The commitment to share, sent in its place until the peer's own share has
// come. Throws std::runtime_error if OpenSSL cannot hash.
std::string shareCommitment(unsigned version, std::string_view sid, std::string_view ad, std::string_view share);

// CPace's transcript: lv_cat(Ya, ADa) || lv_cat(Yb, ADb), a the initiator.
std::string cpaceTranscript(std::string_view ya, std::string_view ada, std::string_view yb, std::string_view adb);

// HKDF (extract then expand) with the digest OpenSSL knows by the name digest,
// into out; SHA512 for the keys, a parameter so that RFC 5869's vectors check it.
void hkdf(const char* digest, std::string_view salt, std::string_view ikm, std::string_view info, unsigned char* out,
          std::size_t outSize);

}  // namespace plix::client
