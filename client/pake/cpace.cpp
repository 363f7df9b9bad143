#include "pake/cpace.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace plix::client::cpace {

namespace {

constexpr std::string_view dsi = "CPaceRistretto255";
constexpr std::string_view dsiIsk = "CPaceRistretto255_ISK";
constexpr std::size_t hashBlockSize = 128;  // SHA-512's input block
constexpr std::size_t maxLengthPrefix = 10;  // LEB128 of a 64-bit length

static_assert(pointSize == crypto_core_ristretto255_BYTES);
static_assert(scalarSize == crypto_core_ristretto255_SCALARBYTES);
static_assert(keySize == crypto_hash_sha512_BYTES);
static_assert(2 * pointSize == crypto_core_ristretto255_HASHBYTES);

// The LEB128 encoding of n into out: its length.
std::size_t encodeLength(std::size_t n, unsigned char* out) {
    std::size_t used = 0;
    do {
        unsigned char byte = n & 0x7f;
        n >>= 7;
        if (n != 0) byte |= 0x80;
        out[used++] = byte;
    } while (n != 0);
    return used;
}

std::size_t lengthPrefixSize(std::size_t n) {
    unsigned char prefix[maxLengthPrefix];
    return encodeLength(n, prefix);
}

void appendField(std::string& out, std::string_view field) {
    unsigned char prefix[maxLengthPrefix];
    out.append(reinterpret_cast<const char*>(prefix), encodeLength(field.size(), prefix));
    out.append(field);
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

std::string_view view(const point& p) { return {reinterpret_cast<const char*>(p.data()), p.size()}; }

// SHA-512 of a concatenation of lv_cat fields.
class fieldHash {
public:
    fieldHash() { crypto_hash_sha512_init(&state_); }
    ~fieldHash() { sodium_memzero(&state_, sizeof state_); }
    fieldHash(const fieldHash&) = delete;
    fieldHash& operator=(const fieldHash&) = delete;

    void field(std::string_view f) {
        unsigned char prefix[maxLengthPrefix];
        crypto_hash_sha512_update(&state_, prefix, encodeLength(f.size(), prefix));
        crypto_hash_sha512_update(&state_, bytes(f), f.size());
    }
    void finish(key& out) { crypto_hash_sha512_final(&state_, out.data()); }

private:
    crypto_hash_sha512_state state_;
};

// sodium_init chooses implementations and opens the random source; its result
// is kept, since it would only fail again.
bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::string prependLen(std::string_view field) {
    std::string out;
    appendField(out, field);
    return out;
}

std::string generatorString(std::string_view prs, std::string_view ci, std::string_view sid) {
    // The padding fills the first block with DSI and PRS, so that the number
    // of bytes hashed does not depend on the length of a short PRS.
    const std::size_t head = lengthPrefixSize(dsi.size()) + dsi.size() + lengthPrefixSize(prs.size()) + prs.size() + 1;
    const std::size_t padding = hashBlockSize - std::min(head, hashBlockSize);
    std::string out;
    // Room for every field at once: the string holds PRS, and a reallocation
    // would leave a copy behind in freed memory.
    out.reserve(head + padding + ci.size() + sid.size() + 4 * maxLengthPrefix);
    appendField(out, dsi);
    appendField(out, prs);
    appendField(out, std::string(padding, '\0'));
    appendField(out, ci);
    appendField(out, sid);
    return out;
}

point generator(std::string_view prs, std::string_view ci, std::string_view sid) {
    std::string text = generatorString(prs, ci, sid);
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(digest, bytes(text), text.size());
    point g;
    crypto_core_ristretto255_from_hash(g.data(), digest);
    sodium_memzero(digest, sizeof digest);
    sodium_memzero(text.data(), text.size());
    return g;
}

status multiply(const scalar& y, std::string_view peerShare, point& product) {
    // libsodium refuses an encoding that is not canonical or not an element,
    // and a product that is the identity.
    if (peerShare.size() != pointSize ||
        crypto_scalarmult_ristretto255(product.data(), y.data(), bytes(peerShare)) != 0)
        return status::invalidShare;
    return status::ok;
}

void intermediateKey(std::string_view sid, const point& k, const point& ya, std::string_view ada, const point& yb,
                     std::string_view adb, key& isk) {
    fieldHash hash;
    hash.field(dsiIsk);
    hash.field(sid);
    hash.field(view(k));
    hash.field(view(ya));
    hash.field(ada);
    hash.field(view(yb));
    hash.field(adb);
    hash.finish(isk);
}

std::optional<party> party::start(role r, std::string_view prs, std::string_view ci, std::string_view sid,
                                  std::string_view ad, const scalar* fixed) {
    if (!sodiumReady()) return std::nullopt;
    party p(r, sid, ad);
    if (fixed)
        p.scalar_ = *fixed;
    else
        crypto_core_ristretto255_scalar_random(p.scalar_.data());
    point g = generator(prs, ci, sid);
    const status made = multiply(p.scalar_, view(g), p.share_);
    sodium_memzero(g.data(), g.size());
    // Fails only for a scalar that is 0 modulo the group's order or a
    // generator that is the identity.
    if (made != status::ok) return std::nullopt;
    return p;
}

party::party(party&& other) noexcept
    : role_(other.role_),
      sid_(std::move(other.sid_)),
      ad_(std::move(other.ad_)),
      scalar_(other.scalar_),
      share_(other.share_),
      spent_(other.spent_) {
    sodium_memzero(other.scalar_.data(), other.scalar_.size());
    other.spent_ = true;
}

party::~party() { sodium_memzero(scalar_.data(), scalar_.size()); }

status party::finish(std::string_view peerShare, std::string_view peerAd, key& isk) {
    if (spent_) return status::spent;
    spent_ = true;
    point k;
    const status verified = multiply(scalar_, peerShare, k);
    sodium_memzero(scalar_.data(), scalar_.size());
    if (verified == status::ok) {
        point peer;
        std::copy(peerShare.begin(), peerShare.end(), peer.begin());
        if (role_ == role::initiator)
            intermediateKey(sid_, k, share_, ad_, peer, peerAd, isk);
        else
            intermediateKey(sid_, k, peer, peerAd, share_, ad_, isk);
    }
    sodium_memzero(k.data(), k.size());
    return verified;
}

}  // namespace plix::client::cpace
