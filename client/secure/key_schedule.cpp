/*
 * Derives a session's secrets from the ISK and the CPace transcript with HKDF, one label for each
 * purpose, and makes and checks the tags that confirm them. Both ends run the same derivations and
 * differ only in which results they call their own. The resume secret from deriveSessionKeys()
 * later feeds deriveAttempt(), so a new attempt needs neither the old ISK nor its transcript. The
 * functions keep no state between calls, and an OpenSSL failure is thrown as std::runtime_error
 * rather than returned.
 */
#include "secure/key_schedule.hpp"

#include "pake/cpace.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace plix::client {
namespace {

// These texts are inputs to the derivations: changing one changes the bytes it yields, and a peer
// with the old text no longer agrees. No two may be equal, or two purposes would share one key.
constexpr std::string_view senderToReceiver = "sender to receiver";
constexpr std::string_view receiverToSender = "receiver to sender";
constexpr std::string_view confirmSender = "confirm sender";
constexpr std::string_view confirmReceiver = "confirm receiver";
constexpr std::string_view confirmation = "key confirmation";
constexpr std::string_view verification = "verification string";
constexpr std::string_view commitment = "share commitment";
constexpr std::string_view resumeLabel = "resume secret";
constexpr std::string_view transferLabel = "transfer id";
constexpr std::string_view attemptCodeLabel = "attempt relay code";
constexpr std::string_view attemptSecretLabel = "attempt secret";
// One more than the largest six-digit code, 999999.
constexpr std::uint64_t relayCodes = 1000000;
// RFC 5869's salt when none is given: HashLen zero bytes (SHA-512's 64).
const std::string noSalt(64, '\0');

// "plix vV " and what the label is for.
std::string label(unsigned version, std::string_view purpose) {
    return "plix v" + std::to_string(version) + " " + std::string(purpose);
}

// The header states the size itself without including CPace's; this keeps the two from drifting
// apart.
static_assert(iskSize == cpace::keySize);

using confirmKey = secretBytes<32>;  // an HMAC-SHA256 key

using kdfHandle = std::unique_ptr<EVP_KDF, void (*)(EVP_KDF*)>;
using kdfContext = std::unique_ptr<EVP_KDF_CTX, void (*)(EVP_KDF_CTX*)>;

// OSSL_PARAM takes non-const pointers, which it only reads here.
OSSL_PARAM octets(const char* name, std::string_view bytes) {
    return OSSL_PARAM_construct_octet_string(name, const_cast<char*>(bytes.data()), bytes.size());
}

// HMAC-SHA256(key, the confirmation label || transcript) into tag.
void confirmationTag(const confirmKey& key, std::string_view confirmation, std::string_view transcript,
                     confirmTag& tag) {
    std::unique_ptr<EVP_MAC, void (*)(EVP_MAC*)> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr), EVP_MAC_free);
    // A failed fetch leaves mac null and then ctx null as well, so the single check of ctx below
    // covers both.
    std::unique_ptr<EVP_MAC_CTX, void (*)(EVP_MAC_CTX*)> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr,
                                                             EVP_MAC_CTX_free);
    char digestName[] = "SHA256";
    // A length of 0 lets OpenSSL measure the zero-terminated name itself.
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
                                 OSSL_PARAM_construct_end()};
    std::size_t len = 0;
    // The steps run in order and stop at the first failure. Feeding label and transcript in two
    // updates gives the same tag as their concatenation, without building it.
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(confirmation.data()), confirmation.size()) !=
            1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(transcript.data()), transcript.size()) != 1 ||
        EVP_MAC_final(ctx.get(), tag.data(), &len, tag.size()) != 1 || len != tag.size())
        throw std::runtime_error("HMAC-SHA256 failed");
}

}  // namespace

void hkdf(const char* digest, std::string_view salt, std::string_view ikm, std::string_view info, unsigned char* out,
          std::size_t outSize) {
    kdfHandle kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr), EVP_KDF_free);
    kdfContext ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr, EVP_KDF_CTX_free);
    // No mode is given, so OpenSSL runs its default, extract then expand. The array only points at
    // the caller's bytes, which must stay alive until the derivation returns.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
        octets(OSSL_KDF_PARAM_KEY, ikm),
        octets(OSSL_KDF_PARAM_SALT, salt),
        octets(OSSL_KDF_PARAM_INFO, info),
        OSSL_PARAM_construct_end(),
    };
    // The context holds a copy of the IKM, which it wipes when freed.
    if (!ctx || EVP_KDF_derive(ctx.get(), out, outSize, params) != 1) throw std::runtime_error("HKDF failed");
}

// Derives the keys of both directions and both tags whichever side is asking, then hands them out
// by role. The transcript is the salt of each derivation, so ends that saw even one byte
// differently get unrelated keys and their tags do not match.
sessionKeys deriveSessionKeys(side s, unsigned version, const std::array<unsigned char, iskSize>& isk,
                              std::string_view transcript) {
    const std::string_view ikm(reinterpret_cast<const char*>(isk.data()), isk.size());
    aeadKey fromSender, fromReceiver;
    confirmKey senderConfirm, receiverConfirm;
    hkdf("SHA512", transcript, ikm, label(version, senderToReceiver), fromSender.data(), fromSender.size());
    hkdf("SHA512", transcript, ikm, label(version, receiverToSender), fromReceiver.data(), fromReceiver.size());
    hkdf("SHA512", transcript, ikm, label(version, confirmSender), senderConfirm.data(), senderConfirm.size());
    hkdf("SHA512", transcript, ikm, label(version, confirmReceiver), receiverConfirm.data(), receiverConfirm.size());
    resumeSecret resume;
    transferId transfer{};
    hkdf("SHA512", transcript, ikm, label(version, resumeLabel), resume.data(), resume.size());
    hkdf("SHA512", transcript, ikm, label(version, transferLabel), transfer.data(), transfer.size());
    const std::string confirmationLabel = label(version, confirmation);
    confirmTag senderTag, receiverTag;
    // Each side computes the other's tag as well, which gives it the value to compare the received
    // one with.
    confirmationTag(senderConfirm, confirmationLabel, transcript, senderTag);
    confirmationTag(receiverConfirm, confirmationLabel, transcript, receiverTag);
    // The values follow the order of sessionKeys' fields. The two keys share a type, as do the two
    // tags, so a swapped pair would still compile. The sender's sendKey is the receiver's
    // receiveKey, and likewise for the tags. secretBytes can only be moved, which wipes the local
    // copy.
    if (s == side::sender)
        return {std::move(fromSender),  std::move(fromReceiver), std::move(senderTag),
                std::move(receiverTag), std::move(resume),       transfer};
    return {std::move(fromReceiver), std::move(fromSender), std::move(receiverTag),
            std::move(senderTag),    std::move(resume),     transfer};
}

attemptSecrets deriveAttempt(const resumeSecret& secret, unsigned version, std::uint64_t n) {
    std::string counter(8, '\0');
    // Most significant byte first: n = 258 ends in the bytes 1 and 2. The fixed width makes both
    // ends append the same eight bytes for the same attempt.
    for (int i = 0; i < 8; ++i) counter[static_cast<std::size_t>(i)] = static_cast<char>(n >> (8 * (7 - i)));
    unsigned char drawn[8];
    hkdf("SHA512", noSalt, secret.view(), label(version, attemptCodeLabel) + counter, drawn, sizeof drawn);
    std::uint64_t value = 0;
    for (unsigned char b : drawn) value = value << 8 | b;
    std::string code = std::to_string(value % relayCodes);
    // Leading zeros are restored, so 4217 becomes "004217". The remainder has at most six digits,
    // so the subtraction cannot go below zero.
    attemptSecrets out{std::string(6 - code.size(), '0') + code, {}};
    // A separate label keeps the password independent of the code, which is drawn from the same
    // secret and counter.
    hkdf("SHA512", noSalt, secret.view(), label(version, attemptSecretLabel) + counter, out.password.data(),
         out.password.size());
    // A plain array does not wipe itself as secretBytes does.
    OPENSSL_cleanse(drawn, sizeof drawn);
    return out;
}

bool peerTagMatches(const sessionKeys& keys, std::string_view received) {
    // The length is checked first, since the comparison reads that many bytes from both; an empty
    // or short tag is simply a mismatch.
    return received.size() == keys.expectedPeerTag.size() &&
           CRYPTO_memcmp(received.data(), keys.expectedPeerTag.data(), received.size()) == 0;
}

std::string verificationString(unsigned version, const std::array<unsigned char, iskSize>& isk,
                               std::string_view transcript) {
    const std::string_view ikm(reinterpret_cast<const char*>(isk.data()), isk.size());
    secretBytes<8> drawn;
    hkdf("SHA512", transcript, ikm, label(version, verification), drawn.data(), drawn.size());
    std::uint64_t number = 0;
    // Reading each char as unsigned matters: a negative one would be sign-extended and overwrite
    // the higher bits of number.
    for (unsigned char byte : std::string_view(drawn.view())) number = number << 8 | byte;
    // 2^64 is no multiple of 10^8: the digits lean towards the low values by
    // less than 10^-11 of a chance each, which the comparison never notices.
    char digits[verificationDigits + 2];
    // Zero-padded to eight digits, so 1234567 becomes "01234567" and is shown as "0123 4567". The
    // buffer has room for the digits and the terminator.
    std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(number % 100000000U));
    return std::string(digits, 4) + " " + std::string(digits + 4, 4);
}

// Hashes the label and the three values, each preceded by its length, so that bytes cannot move
// between neighbours: "ab", "c" and "a", "bc" give different inputs. The peer can recompute it
// once it has the share, provided it uses the same version, sid and ad.
std::string shareCommitment(unsigned version, std::string_view sid, std::string_view ad, std::string_view share) {
    const std::string input =
        label(version, commitment) + cpace::prependLen(sid) + cpace::prependLen(ad) + cpace::prependLen(share);
    // Sized beforehand because EVP_Digest writes straight into the string.
    std::string digest(commitmentSize, '\0');
    unsigned int size = 0;
    if (EVP_Digest(input.data(), input.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_sha256(),
                   nullptr) != 1 ||
        size != commitmentSize)
        throw std::runtime_error("SHA-256 failed");
    return digest;
}

// The initiator's share comes first at both ends. An end that put its own first regardless of role
// would salt its keys differently and fail the confirmation.
std::string cpaceTranscript(std::string_view ya, std::string_view ada, std::string_view yb, std::string_view adb) {
    return cpace::prependLen(ya) + cpace::prependLen(ada) + cpace::prependLen(yb) + cpace::prependLen(adb);
}

}  // namespace plix::client
