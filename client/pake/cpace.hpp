// CPace, the CFRG's balanced PAKE (draft-irtf-cfrg-cpace), in its suite
// CPACE-RISTR255-SHA512 and its initiator-responder mode: two parties that
// share a password-related string (PRS) each send one share Y with their
// associated data AD, and both derive the same 64-byte intermediate session
// key (ISK) only if they used the same PRS, channel identifier (CI), session
// id (sid) and saw the same shares and ADs. The group and the hash are
// libsodium's; this module adds the encodings and the protocol around them.
//
// All inputs are octet strings; any of them but PRS may be empty.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace plix::client::cpace {

inline constexpr std::size_t pointSize = 32;  // an encoded ristretto255 element
inline constexpr std::size_t scalarSize = 32;  // little-endian
inline constexpr std::size_t keySize = 64;  // the ISK, a SHA-512 digest
using point = std::array<unsigned char, pointSize>;
using scalar = std::array<unsigned char, scalarSize>;
using key = std::array<unsigned char, keySize>;

enum class role { initiator, responder };

enum class status {
    ok,
    invalidShare,  // not 32 bytes, not the encoding of an element, or a product that is the identity
    spent,  // the party has finished already: its scalar is gone
};

class party {
public:
    // The party's scalar is drawn at random unless fixed is given, which is
    // only for checking against published vectors. Nothing if libsodium
    // cannot be set up.
    static std::optional<party> start(role r, std::string_view prs, std::string_view ci, std::string_view sid,
                                      std::string_view ad, const scalar* fixed = nullptr);

    party(party&& other) noexcept;
    party& operator=(party&&) = delete;
    party(const party&) = delete;
    party& operator=(const party&) = delete;
    ~party();  // wipes the scalar

    // Y, to send to the peer together with this party's AD.
    const point& share() const { return share_; }

    // Derives the ISK from the peer's share and AD into isk, which the caller
    // wipes once used (sodium_memzero). Once only, whatever the outcome: a
    // refused share ends the exchange. isk is left untouched unless ok.
    status finish(std::string_view peerShare, std::string_view peerAd, key& isk);

private:
    party(role r, std::string_view sid, std::string_view ad) : role_(r), sid_(sid), ad_(ad) {}

    role role_;
    std::string sid_;
    std::string ad_;
    scalar scalar_{};
    point share_{};
    bool spent_ = false;
};

// The steps, named as in the draft, for checking against its test vectors; an
// exchange needs only party.

// prepend_len: the LEB128 length of field, then field.
std::string prependLen(std::string_view field);
// generator_string for this suite: lv_cat(DSI, PRS, zero padding up to
// SHA-512's 128-byte block, CI, sid).
std::string generatorString(std::string_view prs, std::string_view ci, std::string_view sid);
// calculate_generator: the element derived from the generator string's SHA-512.
point generator(std::string_view prs, std::string_view ci, std::string_view sid);
// scalar_mult_vfy: y times the element that peerShare encodes, into product.
status multiply(const scalar& y, std::string_view peerShare, point& product);
// The ISK: SHA-512 of lv_cat(DSI "_ISK", sid, K) then the initiator-responder
// transcript lv_cat(Ya, ADa) || lv_cat(Yb, ADb), a from the initiator.
void intermediateKey(std::string_view sid, const point& k, const point& ya, std::string_view ada, const point& yb,
                     std::string_view adb, key& isk);

}  // namespace plix::client::cpace
