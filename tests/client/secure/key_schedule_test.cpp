#include "secure/key_schedule.hpp"
#include "pake/cpace.hpp"
#include "secure/sealed_frames.hpp"
#include "support/wire.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace plix::test {
namespace {

using client::sessionKeys;
using client::side;
using isk = std::array<unsigned char, client::iskSize>;

// Takes two digits at a time; an odd digit at the end is dropped, and text that does not start as
// a hex number makes std::stoi throw.
std::string fromHex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned char, because a negative char would shift to a negative index into digits.
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The same seed gives the same ISK, so two sides built from testIsk(1) share their secret and
// testIsk(2) stands for a different one.
isk testIsk(unsigned seed) {
    const std::string raw = pattern(client::iskSize, seed);
    isk out;
    std::copy(raw.begin(), raw.end(), out.begin());
    return out;
}

// Each 32-byte share is followed by the AD of the side it belongs to, the initiator's pair first.
// The variants further down change one part of exactly this.
const std::string testTranscript = client::cpaceTranscript(pattern(32, 1), "ADa", pattern(32, 2), "ADb");

// Derives with the current stream version, for the tests in which the version plays no part.
sessionKeys derive(side s, const isk& key, std::string_view transcript) {
    return client::deriveSessionKeys(s, client::streamVersion, key, transcript);
}

// RFC 5869, appendix A, test cases 1 (with salt and info) and 3 (with
// neither), both HKDF-SHA256: HKDF-SHA512 is the same code with another digest.
TEST(KeySchedule, HkdfMatchesRfc5869) {
    struct vector {
        std::string ikm, salt, info, okm;
    };
    const vector vectors[] = {
        {std::string(22, '\x0b'), fromHex("000102030405060708090a0b0c"), fromHex("f0f1f2f3f4f5f6f7f8f9"),
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {std::string(22, '\x0b'), "", "",
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& v : vectors) {
        // 42 bytes exceed the 32 bytes of one SHA-256 output, so the expansion has to chain a
        // second block and cut it short.
        std::string okm(42, '\0');
        client::hkdf("SHA256", v.salt, v.ikm, v.info, reinterpret_cast<unsigned char*>(okm.data()), okm.size());
        EXPECT_EQ(hex(okm), v.okm);
    }
}

// cpaceTranscript is the initiator-responder transcript that CPace hashes into
// the ISK: with it, the ISK of draft-irtf-cfrg-cpace-21, appendix B.3, comes out.
TEST(KeySchedule, TranscriptIsCpaces) {
    const std::string sid = fromHex("7e4b4791d6a8ef019b936c79fb7f2c57");
    const std::string k = fromHex("80b69a8a76457ab6a4d7f887a4bf6b55a2f80ac19c333f917a05fc9887c8b40f");
    const std::string ya = fromHex("d6bac480f2c386c394efc7c47adb9925dcd2630b64f240c50f8d0eec482b9157");
    const std::string yb = fromHex("3ea7e0b19560d7c0b0f5734f63b955286dfa8232b5ebe63324e2d9e7433f7258");
    // The label, the session id and the shared point each get a length prefix here, while the
    // transcript is appended as it comes. A wrong order or prefix inside cpaceTranscript would
    // change the hash.
    const std::string hashed = client::cpace::prependLen("CPaceRistretto255_ISK") + client::cpace::prependLen(sid) +
                               client::cpace::prependLen(k) + client::cpaceTranscript(ya, "ADa", yb, "ADb");
    // 64 bytes is the output size of SHA-512, which EVP_Digest writes in full.
    std::string isk(64, '\0');
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(hashed.data(), hashed.size(), reinterpret_cast<unsigned char*>(isk.data()), &len, EVP_sha512(),
                         nullptr),
              1);
    EXPECT_EQ(hex(isk),
              "b69effbf61b51d56401c0f65601abe428de8206feaaf0e32198896dcae7b35cd"
              "2b38950a39dfd5d4a79164614c2984f7daa460b588c1e80c3fa2068af7900447");
}

// ISK the bytes 0 to 63, Ya and Yb the bytes 0x20 to 0x3f and 0x40 to 0x5f,
// and the transcript of those shares with the roles' ADs.
struct countingInputs {
    isk key;
    std::string ya, transcript;
    countingInputs() {
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i);
        std::string yb;
        for (int i = 0; i < 32; ++i) {
            ya += static_cast<char>(0x20 + i);
            yb += static_cast<char>(0x40 + i);
        }
        transcript = client::cpaceTranscript(ya, "sender", yb, "receiver");
    }
};

// The keys and tags of versions 4 and 5 (this one), as an independent
// HKDF-SHA512 and HMAC-SHA256 (Python's hmac module) compute them from the
// labels: ISK the bytes 0 to 63, the shares the bytes 0x20 to 0x3f and 0x40
// to 0x5f.
TEST(KeySchedule, Version4KeysAndTagsMatchAnIndependentDerivation) {
    const auto [key, ya, transcript] = countingInputs();
    const sessionKeys sender = client::deriveSessionKeys(side::sender, 4, key, transcript);
    EXPECT_EQ(hex(sender.sendKey.view()), "f56b0484c91181b3700f20a24e3a3cef19995f2afa37f4403747ca7c43ab2a58");
    EXPECT_EQ(hex(sender.receiveKey.view()), "eb6cc82bd059b1b5b7faf472b2e14a197e1e125b228ede76b594ff3b769628a5");
    EXPECT_EQ(hex(sender.myTag.view()), "0d623655fd5e298510af713d4ba410f46ec2b9849cffd0b81603c7b1aae6781f");
    EXPECT_EQ(hex(sender.expectedPeerTag.view()), "8430d5dc0d3bbaa14ddab66086edf658b8de35a62629fb0e483ab1b2d0ef64e9");
}

// The same for version 5, the one spoken, with its verification string and
// the commitment to Ya under sid the bytes 0x70 to 0x7f (Python's hmac and
// hashlib): every label is the version's own.
TEST(KeySchedule, Version5KeysTagsStringAndCommitmentMatchAnIndependentDerivation) {
    const auto [key, ya, transcript] = countingInputs();
    std::string sid;
    for (int i = 0; i < 16; ++i) sid += static_cast<char>(0x70 + i);
    ASSERT_EQ(client::streamVersion, 5);
    const sessionKeys sender = client::deriveSessionKeys(side::sender, 5, key, transcript);
    EXPECT_EQ(hex(sender.sendKey.view()), "a5fd6203c8d8b11cf186e791dfb6f6132d38ac5a9b7225e800839842349ed026");
    EXPECT_EQ(hex(sender.receiveKey.view()), "710c22790a7f1345134850427c8ca380cadea7d400fa82108dbcc7219596d3c6");
    EXPECT_EQ(hex(sender.myTag.view()), "5841758e93d9f34f3aaa2fb6aa5d92d05b5fb74ffa67fcc0d0647ba7ed842cf2");
    EXPECT_EQ(hex(sender.expectedPeerTag.view()), "b405caa1700d02713961a238bfbb742a53f5dc75fcfb576327da7607de77c627");
    EXPECT_EQ(client::verificationString(5, key, transcript), "1740 2918");
    EXPECT_EQ(hex(client::shareCommitment(5, sid, "sender", ya)),
              "509171d8e047aa652e3f439d96403bf22a9a142073afc28e08f0834abeaedfc2");
}

// The string and the commitment change with everything they are drawn from.
TEST(KeySchedule, TheStringAndTheCommitmentTakeInAllTheirInputs) {
    const std::string base = client::verificationString(5, testIsk(1), testTranscript);
    EXPECT_EQ(base.size(), 9u);
    EXPECT_EQ(base[4], ' ');
    EXPECT_NE(client::verificationString(5, testIsk(2), testTranscript), base);
    EXPECT_NE(client::verificationString(5, testIsk(1), testTranscript + "x"), base);
    EXPECT_NE(client::verificationString(6, testIsk(1), testTranscript), base);
    const std::string share = pattern(32, 3), sid = pattern(16, 4);
    const std::string commitment = client::shareCommitment(5, sid, "sender", share);
    EXPECT_EQ(commitment.size(), client::commitmentSize);
    for (const auto& other :
         {client::shareCommitment(5, sid, "sender", pattern(32, 5)), client::shareCommitment(5, pattern(16, 6), "sender", share),
          client::shareCommitment(5, sid, "receiver", share), client::shareCommitment(4, sid, "sender", share)})
        EXPECT_NE(other, commitment);
}

TEST(KeySchedule, BothSidesAgree) {
    const sessionKeys sender = derive(side::sender, testIsk(1), testTranscript);
    const sessionKeys receiver = derive(side::receiver, testIsk(1), testTranscript);
    // The keys are crossed: each side's sending key is the other's receiving key.
    EXPECT_EQ(sender.sendKey.view(), receiver.receiveKey.view());
    EXPECT_EQ(sender.receiveKey.view(), receiver.sendKey.view());
    EXPECT_TRUE(client::peerTagMatches(receiver, sender.myTag.view()));
    EXPECT_TRUE(client::peerTagMatches(sender, receiver.myTag.view()));

    // Nothing one side sends is good for the other direction: a frame or a
    // tag reflected back to its sender is refused.
    EXPECT_NE(sender.sendKey.view(), sender.receiveKey.view());
    // A side expects the other's tag and not its own, so echoing a tag back proves nothing.
    EXPECT_FALSE(client::peerTagMatches(sender, sender.myTag.view()));
    EXPECT_FALSE(client::peerTagMatches(receiver, receiver.myTag.view()));
    // Compares the two keys and two tags pairwise, six pairs in all, so no value serves two
    // purposes.
    const std::string all[] = {std::string(sender.sendKey.view()), std::string(sender.receiveKey.view()),
                               std::string(sender.myTag.view()), std::string(sender.expectedPeerTag.view())};
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = i + 1; j < 4; ++j) EXPECT_NE(all[i], all[j]) << i << " " << j;
}

TEST(KeySchedule, TagsOfTheWrongLengthAreRefused) {
    const sessionKeys receiver = derive(side::receiver, testIsk(1), testTranscript);
    const sessionKeys sender = derive(side::sender, testIsk(1), testTranscript);
    const std::string tag(sender.myTag.view());
    // 31 bytes, 33 bytes and none. The first 31 or 32 bytes are right in the first two cases, so a
    // comparison over the shorter length would wrongly accept them.
    EXPECT_FALSE(client::peerTagMatches(receiver, tag.substr(0, 31)));
    EXPECT_FALSE(client::peerTagMatches(receiver, tag + '\0'));
    EXPECT_FALSE(client::peerTagMatches(receiver, ""));
}

// A peer that derived from anything else shares no key with this side, and
// its tag is refused.
TEST(KeySchedule, AnyDifferenceSeparatesTheSides) {
    // version defaults to the current one, so only the last row has to name another.
    struct variant {
        const char* name;
        isk key;
        std::string transcript;
        unsigned version = client::streamVersion;
    };
    isk oneBit = testIsk(1);
    // Changes the last byte of the ISK, which would go unnoticed if the derivation read only a
    // part of it.
    oneBit[63] ^= 0x80;
    // In the row with the moved byte, the share plus "A" followed by "Da" is the same run of bytes
    // as the share followed by "ADa". Only the length prefixes tell the two transcripts apart.
    const std::vector<variant> variants = {
        {"another ISK", testIsk(2), testTranscript},
        {"one bit of the ISK", oneBit, testTranscript},
        {"another share", testIsk(1), client::cpaceTranscript(pattern(32, 3), "ADa", pattern(32, 2), "ADb")},
        {"another AD", testIsk(1), client::cpaceTranscript(pattern(32, 1), "ADa", pattern(32, 2), "ADc")},
        {"the shares swapped", testIsk(1), client::cpaceTranscript(pattern(32, 2), "ADb", pattern(32, 1), "ADa")},
        {"an AD's byte moved to the share before it", testIsk(1),
         client::cpaceTranscript(pattern(32, 1) + "A", "Da", pattern(32, 2), "ADb")},
        {"another stream version", testIsk(1), testTranscript, client::streamVersion - 1u},
    };
    // The receiver stays the same throughout; each variant is derived as its sender.
    const sessionKeys receiver = derive(side::receiver, testIsk(1), testTranscript);
    for (const auto& v : variants) {
        SCOPED_TRACE(v.name);
        const sessionKeys sender = client::deriveSessionKeys(side::sender, v.version, v.key, v.transcript);
        // Both directions and both tags are checked, since a change that reached only some of the
        // four values would still leave the sides partly in agreement.
        EXPECT_NE(sender.sendKey.view(), receiver.receiveKey.view());
        EXPECT_NE(sender.receiveKey.view(), receiver.sendKey.view());
        EXPECT_FALSE(client::peerTagMatches(receiver, sender.myTag.view()));
        EXPECT_FALSE(client::peerTagMatches(sender, receiver.myTag.view()));
    }
}

// What a transfer keeps for its later attempts, as an independent
// HKDF-SHA512 (Python's hmac and hashlib) computes it: the resume secret and
// the transfer id from the inputs of the version 4 test above; attempts 1 and
// 2 from the resume secret of the bytes 0 to 31.
TEST(KeySchedule, ResumeSecretsAndAttemptsMatchAnIndependentDerivation) {
    const auto [key, ya, transcript] = countingInputs();
    const sessionKeys sender = client::deriveSessionKeys(side::sender, 5, key, transcript);
    const sessionKeys receiver = client::deriveSessionKeys(side::receiver, 5, key, transcript);
    EXPECT_EQ(hex(sender.resume.view()), "c8cc95c7fb43275542b780b3da56d0c9b1445744617428c0c824c275a54e2eb4");
    EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(sender.transfer.data()), sender.transfer.size())),
              "69a710af4dcc42dd57cbff5ae24203e1");
    EXPECT_EQ(sender.resume.view(), receiver.resume.view());
    EXPECT_EQ(sender.transfer, receiver.transfer);

    client::resumeSecret secret;
    for (std::size_t i = 0; i < secret.size(); ++i) secret.data()[i] = static_cast<unsigned char>(i);
    const client::attemptSecrets first = client::deriveAttempt(secret, 5, 1);
    const client::attemptSecrets second = client::deriveAttempt(secret, 5, 2);
    EXPECT_EQ(first.relayCode, "452494");
    EXPECT_EQ(hex(first.password.view()), "3557a48afefe1b4a10aa56e50e7cc0a66207bce7466d04add18a46f9132547a6");
    EXPECT_EQ(second.relayCode, "786658");
    EXPECT_EQ(hex(second.password.view()), "bbdc31e84776622cf1534d3a9a5d39a26dfefa6f765d90ade17164a5ce93ae47");
}

// The resume secret of another key exchange gives other attempts: who saw
// one transfer's code learns nothing of another's later codes.
TEST(KeySchedule, AttemptsAreTheTransfersOwn) {
    const sessionKeys one = derive(side::sender, testIsk(1), testTranscript);
    const sessionKeys other = derive(side::sender, testIsk(2), testTranscript);
    EXPECT_NE(one.resume.view(), other.resume.view());
    EXPECT_NE(one.transfer, other.transfer);
    for (std::uint64_t n : {1u, 2u, 1000u}) {
        const client::attemptSecrets a = client::deriveAttempt(one.resume, client::streamVersion, n);
        const client::attemptSecrets b = client::deriveAttempt(other.resume, client::streamVersion, n);
        EXPECT_EQ(a.relayCode.size(), 6u);
        EXPECT_TRUE(std::all_of(a.relayCode.begin(), a.relayCode.end(), [](char c) { return c >= '0' && c <= '9'; }));
        EXPECT_NE(a.password.view(), b.password.view());
        EXPECT_NE(a.password.view(), client::deriveAttempt(one.resume, client::streamVersion, n + 1).password.view());
        EXPECT_NE(a.password.view(), one.resume.view());
    }
}

TEST(KeySchedule, SecretsAreWipedWhenMoved) {
    sessionKeys keys = derive(side::sender, testIsk(1), testTranscript);
    // Copied into a string first: view() refers to the key's own storage, which the move is about
    // to clear.
    const std::string sendKey(keys.sendKey.view());
    client::aeadKey moved = std::move(keys.sendKey);
    EXPECT_EQ(moved.view(), sendKey);
    // The source keeps its full length and reads as zeros, so no second copy of the secret is left
    // behind.
    EXPECT_EQ(keys.sendKey.view(), std::string(client::aeadKeySize, '\0'));
}

}  // namespace
}  // namespace plix::test
