/*
 * Tests CPace from the bottom up: the encodings, then generator, multiply and intermediateKey one
 * at a time, then two parties that must reach the same shares and key. Vectors are kept as hex
 * text, which fromHex and arrayFromHex turn into bytes, and results go back through hex so that a
 * failure prints readable digits. A party is started, its share goes to the other side, and finish
 * takes the peer's share and associated data and writes the key. The later tests feed finish bad
 * shares and inputs that differ between the sides.
 */
#include "pake/cpace.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace plix::test {
namespace {

namespace cpace = client::cpace;

// The vectors of draft-irtf-cfrg-cpace-21: Appendix A.1.2 (prepend_len) and
// Appendix B.3, CPace with ristretto255 and SHA-512.
namespace draft {
const std::string prs = "Password";
// Each \x0b is 11, the length of the name after it. The literals are split because a hex escape
// takes in all hex digits that follow: "\x0bA" would be read as the single byte ba.
const std::string ci =
    "\x0b"
    "A_initiator"
    "\x0b"
    "B_responder";
const char* const sid = "7e4b4791d6a8ef019b936c79fb7f2c57";
// From the left: 11 is 17, the length of "CPaceRistretto255"; 08 is the length of "Password"; 64
// is 100, the length of the zero padding. That makes 18 + 9 + 1 + 100 = 128 bytes, one SHA-512
// input block. Then 18 (24) precedes the CI and 10 (16) the session id.
const char* const generatorString =
    "11435061636552697374726574746f3235350850617373776f726464"
    "00000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000"
    "00000000000000000000000000000000180b415f696e69746961746f"
    "720b425f726573706f6e646572107e4b4791d6a8ef019b936c79fb7f"
    "2c57";
const char* const g = "222b6b195fe84b1652badb6f6a3ae3d24341e7306967f0b8115b40d5698c7e56";
const std::string ada = "ADa";
const char* const ya = "da3d23700a9e5699258aef94dc060dfda5ebb61f02a5ea77fad53f4ff0976d08";
const char* const shareA = "d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157";
const std::string adb = "ADb";
const char* const yb = "d2316b454718c35362d83d69df6320f38578ed5984651435e2949762d900b80d";
const char* const shareB = "3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258";
const char* const k = "80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f";
const char* const iskIr =
    "b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
    "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447";
// B.3.10 and B.3.11: scalar_mult_vfy on a valid element, an invalid encoding
// and the identity.
const char* const s = "7cd0e075fa7955ba52c02759a6c90dbbfc10e6d40aea8d283e407d88cf538a05";
const char* const x = "2c3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c";
const char* const sx = "7c13645fe790a468f62c39beb7388e541d8405d1ade69d1778c5fe3e7f6b600e";
// Differs from x only in its first byte, 2b for 2c. The encoding is little-endian, so this makes
// the number odd, and ristretto255 accepts only even ones.
const char* const invalid = "2b3c6b8c4f3800e7aef6864025b4ed79bd599117e427c41bd47d93d654b4a51c";
// Decodes as an element, yet must be refused: any scalar times the identity is the identity again,
// so the product would not depend on the secret.
const char* const identity = "0000000000000000000000000000000000000000000000000000000000000000";
}  // namespace draft

// Takes two digits per byte; an odd digit at the end is dropped, and std::stoi throws on a pair
// that doesn't start with a hex digit.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

template <typename Bytes>
std::string hex(const Bytes& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        // The cast comes before the shift because a plain char may be negative, which would index
        // in front of digits.
        out += digits[static_cast<unsigned char>(b) >> 4];
        out += digits[static_cast<unsigned char>(b) & 0xf];
    }
    return out;
}

// Array can't be deduced from the argument, so callers name it.
template <typename Array>
Array arrayFromHex(std::string_view text) {
    const std::string raw = fromHex(text);
    Array out{};
    EXPECT_EQ(raw.size(), out.size());
    // Copies no more than the shorter of the two lengths, so a vector of the wrong size fails the
    // check above without writing past out; bytes not filled stay zero.
    std::copy_n(raw.begin(), std::min(raw.size(), out.size()), out.begin());
    return out;
}

// Refers to p's own bytes without copying, so the view must not outlive the point. Used directly
// as a call argument, it holds until that call returns.
std::string_view view(const cpace::point& p) { return {reinterpret_cast<const char*>(p.data()), p.size()}; }

// Bytes 0, 1, 2 and so on, so that a lost or shifted byte shows up, which a run of equal bytes
// would hide.
std::string counting(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(i);
    return out;
}

TEST(Cpace, EncodingsMatchTheDraft) {
    // prepend_len (A.1.2): one length byte below 128, two from 128 on.
    EXPECT_EQ(hex(cpace::prependLen("")), "00");
    EXPECT_EQ(hex(cpace::prependLen("1234")), "0431323334");
    EXPECT_EQ(cpace::prependLen(counting(127)), "\x7f" + counting(127));
    // Seven bits per byte, lowest first, with the top bit saying that another byte follows: 128
    // has low bits 0, giving 80, then 1, giving 01.
    EXPECT_EQ(cpace::prependLen(counting(128)), "\x80\x01" + counting(128));

    // generator_string (B.3.1).
    const std::string sid = fromHex(draft::sid);
    EXPECT_EQ(hex(cpace::generatorString(draft::prs, draft::ci, sid)), draft::generatorString);
    // A PRS that fills the first block on its own gets an empty padding.
    const std::string longPrs(200, 'p');
    // The two prefixed fields take 18 + 202 = 220 bytes, already over 128, so no padding is left
    // to add. Its length prefix remains, which is the single zero byte.
    EXPECT_EQ(cpace::generatorString(longPrs, draft::ci, sid),
              cpace::prependLen("CPaceRistretto255") + cpace::prependLen(longPrs) + std::string(1, '\0') +
                  cpace::prependLen(draft::ci) + cpace::prependLen(sid));
}

TEST(Cpace, ExchangeMatchesTheDraftVectors) {
    const std::string sid = fromHex(draft::sid);
    const auto ya = arrayFromHex<cpace::scalar>(draft::ya);
    const auto yb = arrayFromHex<cpace::scalar>(draft::yb);
    const auto shareA = arrayFromHex<cpace::point>(draft::shareA);
    const auto shareB = arrayFromHex<cpace::point>(draft::shareB);

    // Step by step.
    const cpace::point g = cpace::generator(draft::prs, draft::ci, sid);
    EXPECT_EQ(hex(g), draft::g);
    cpace::point product{};
    ASSERT_EQ(cpace::multiply(ya, view(g), product), cpace::status::ok);
    EXPECT_EQ(hex(product), draft::shareA);
    ASSERT_EQ(cpace::multiply(yb, view(g), product), cpace::status::ok);
    EXPECT_EQ(hex(product), draft::shareB);
    // Each side multiplies the other's share by its own scalar. The order of the two scalars
    // doesn't matter, so this and the next product must both be k.
    ASSERT_EQ(cpace::multiply(ya, view(shareB), product), cpace::status::ok);
    EXPECT_EQ(hex(product), draft::k);
    ASSERT_EQ(cpace::multiply(yb, view(shareA), product), cpace::status::ok);
    EXPECT_EQ(hex(product), draft::k);
    cpace::key isk{};
    // The initiator's share and associated data come first whichever side computes the key;
    // swapping the pairs would give another key.
    cpace::intermediateKey(sid, arrayFromHex<cpace::point>(draft::k), shareA, draft::ada, shareB, draft::adb, isk);
    EXPECT_EQ(hex(isk), draft::iskIr);

    // As two parties.
    auto a = cpace::party::start(cpace::role::initiator, draft::prs, draft::ci, sid, draft::ada, &ya);
    auto b = cpace::party::start(cpace::role::responder, draft::prs, draft::ci, sid, draft::adb, &yb);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hex(a->share()), draft::shareA);
    EXPECT_EQ(hex(b->share()), draft::shareB);
    cpace::key iskA{}, iskB{};
    // Each side passes the associated data of its peer, not its own, which it gave to start.
    ASSERT_EQ(a->finish(view(b->share()), draft::adb, iskA), cpace::status::ok);
    ASSERT_EQ(b->finish(view(a->share()), draft::ada, iskB), cpace::status::ok);
    EXPECT_EQ(hex(iskA), draft::iskIr);
    EXPECT_EQ(hex(iskB), draft::iskIr);
    // The inputs are the ones that worked before; a party gives one key and then refuses.
    EXPECT_EQ(a->finish(view(b->share()), draft::adb, iskA), cpace::status::spent);
}

TEST(Cpace, PeersShareIsChecked) {
    struct testCase {
        const char* name;
        std::string share;
        cpace::status expected;
        const char* product;  // when ok
    };
    // The last two rows have 31 and 33 bytes: one drops the first byte of a valid share, the other
    // appends a zero. A share must have exactly 32.
    const std::vector<testCase> cases = {
        {"valid element (B.3.10)", fromHex(draft::x), cpace::status::ok, draft::sx},
        {"invalid encoding (B.3.11)", fromHex(draft::invalid), cpace::status::invalidShare, nullptr},
        {"identity (B.3.11)", fromHex(draft::identity), cpace::status::invalidShare, nullptr},
        {"too short", fromHex(draft::x).substr(1), cpace::status::invalidShare, nullptr},
        {"too long", fromHex(draft::x) + '\0', cpace::status::invalidShare, nullptr},
    };
    const auto s = arrayFromHex<cpace::scalar>(draft::s);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpace::point product{};
        EXPECT_EQ(cpace::multiply(s, c.share, product), c.expected);
        if (c.product) {
            EXPECT_EQ(hex(product), c.product);
        }

        // A party takes or refuses it alike, and writes a key only if it takes it.
        auto p = cpace::party::start(cpace::role::responder, draft::prs, draft::ci, "", "");
        ASSERT_TRUE(p);
        cpace::key isk{};
        EXPECT_EQ(p->finish(c.share, "", isk), c.expected);
        // isk starts as zeros, so it must still equal a zero key exactly when finish did not
        // return ok.
        EXPECT_EQ(isk == cpace::key{}, c.expected != cpace::status::ok);
    }
}

TEST(Cpace, PartiesAgreeOnlyOnTheSameInputs) {
    // What B uses, and what B receives of A's message, against A's own.
    struct testCase {
        // The defaults are A's own inputs, so a row names just what differs for it. Designated
        // initializers must follow the order of these members.
        const char* name;
        std::string prs = draft::prs;
        std::string ci = draft::ci;
        std::string adaSeenByB = draft::ada;
        std::string adbSeenByA = draft::adb;
        bool agree = false;
    };
    const std::vector<testCase> cases = {
        {.name = "same inputs", .agree = true},
        {.name = "other PRS", .prs = "Passwore"},
        {.name = "other CI",
         .ci = "\x0b"
               "A_initiator"
               "\x0b"
               "C_responder"},
        {.name = "ADa changed on the way", .adaSeenByB = "ADA"},
        {.name = "ADb changed on the way", .adbSeenByA = ""},
    };
    const std::string sid = fromHex(draft::sid);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto a = cpace::party::start(cpace::role::initiator, draft::prs, draft::ci, sid, draft::ada);
        auto b = cpace::party::start(cpace::role::responder, c.prs, c.ci, sid, draft::adb);
        ASSERT_TRUE(a && b);
        cpace::key iskA{}, iskB{};
        // finish returns ok even when the inputs differ: a party can't tell from a valid share
        // that the other side used another password. The difference shows only in the keys.
        ASSERT_EQ(a->finish(view(b->share()), c.adbSeenByA, iskA), cpace::status::ok);
        ASSERT_EQ(b->finish(view(a->share()), c.adaSeenByB, iskB), cpace::status::ok);
        EXPECT_EQ(iskA == iskB, c.agree);
        // Keys left at zero on both sides would count as agreeing; this rules that out.
        EXPECT_NE(iskA, cpace::key{});
    }
}

}  // namespace
}  // namespace plix::test
