/*
 * Checks Ed25519 verification and base64 decoding from both sides, what must pass and what must be
 * refused. The first tests hold one fixed key, signature and message and derive bad inputs from
 * them, so that a refusal can be traced to a single change. The verifier takes its key and
 * signature as base64 text, so altered bytes are encoded again before the call. A later test signs
 * content with its own key and verifies it from disk, and a table of cases pins which base64
 * spellings decode.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixtures.hpp"
#include "updater/framework/signature.hpp"

namespace zuq::update_framework {
namespace {

// RFC 8032, section 7.1, TEST 2.
constexpr const char* kRfcPublicKey = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";
constexpr const char* kRfcSignature =
    "kqAJqfDUyrhyDoILX2QlQKKye1QWUD+Ps3YiI+vbadoIWsHkPhWZbkWPNhPQ8R2MOHsurrQwKu6wDSkWErsMAA==";
const std::vector<unsigned char> kRfcMessage{0x72};

TEST(Ed25519, accepts_the_published_test_vector) {
    const auto key = decodeBase64(kRfcPublicKey);
    ASSERT_TRUE(key);
    const std::vector<unsigned char> expected{0x3d, 0x40, 0x17, 0xc3, 0xe8, 0x43, 0x89, 0x5a,
                                              0x92, 0xb7, 0x0a, 0xa7, 0x4d, 0x1b, 0x7e, 0xbc,
                                              0x9c, 0x98, 0x2c, 0xcf, 0x2e, 0xc4, 0x96, 0x8c,
                                              0xc0, 0xcd, 0x55, 0xf1, 0x2a, 0xf4, 0x66, 0x0c};
    // Comparing the decoded key byte by byte first separates a fault in the base64 decoder from
    // one in the signature check below.
    EXPECT_EQ(*key, expected);
    EXPECT_TRUE(verifyEd25519(kRfcPublicKey, kRfcSignature, kRfcMessage));
}

TEST(Ed25519, refuses_the_vector_with_any_single_bit_flipped) {
    const auto signature = *decodeBase64(kRfcSignature);
    // Steps of 13 sample 40 of the 512 bits. As 13 shares no factor with 8, the flips visit every
    // position within a byte: bit 13 is bit 5 of byte 1, bit 26 is bit 2 of byte 3.
    for (std::size_t bit = 0; bit < signature.size() * 8; bit += 13) {
        auto flipped = signature;
        flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
        EXPECT_FALSE(verifyEd25519(kRfcPublicKey, test::base64(flipped), kRfcMessage))
            << "bit " << bit;
    }
    auto lastBit = signature;
    // The loop ends at bit 507, so bit 511 is flipped here. It is the top bit of the little-endian
    // scalar in the second half, which is clear in a valid signature.
    lastBit[63] ^= 0x80;
    EXPECT_FALSE(verifyEd25519(kRfcPublicKey, test::base64(lastBit), kRfcMessage));
}

TEST(Ed25519, refuses_signatures_and_keys_of_the_wrong_size) {
    const auto signature = *decodeBase64(kRfcSignature);
    const std::vector<unsigned char> short63(signature.begin(), signature.end() - 1);
    auto long65 = signature;
    // The first 64 bytes are still the valid signature, so a verifier that ignored the extra byte
    // would accept this.
    long65.push_back(0);
    EXPECT_FALSE(verifyEd25519(kRfcPublicKey, test::base64(short63), kRfcMessage));
    EXPECT_FALSE(verifyEd25519(kRfcPublicKey, test::base64(long65), kRfcMessage));
    EXPECT_FALSE(verifyEd25519(kRfcPublicKey, "", kRfcMessage));
    const auto key = *decodeBase64(kRfcPublicKey);
    const std::vector<unsigned char> key31(key.begin(), key.end() - 1);
    EXPECT_FALSE(verifyEd25519(test::base64(key31), kRfcSignature, kRfcMessage));
}

TEST(Ed25519, refuses_another_message_or_another_key) {
    // One bit away from the signed 0x72.
    const std::vector<unsigned char> other{0x73};
    EXPECT_FALSE(verifyEd25519(kRfcPublicKey, kRfcSignature, other));
    EXPECT_FALSE(verifyEd25519(kRfcPublicKey, kRfcSignature, {}));
    test::Ed25519Key stranger;
    EXPECT_FALSE(verifyEd25519(stranger.publicKeyBase64(), kRfcSignature, kRfcMessage));
}

TEST(Ed25519, verifies_a_whole_file_signed_at_test_time) {
    test::TempDir dir;
    test::Ed25519Key key;
    std::string content(300000, 'z');
    content[12345] = 'a';
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is verified.
    std::ofstream(dir / "archive", std::ios::binary) << content;
    const auto signature = key.signBase64(content);
    EXPECT_TRUE(verifyEd25519File(key.publicKeyBase64(), signature, dir / "archive"));

    content[299999] = 'y';  // the last byte counts too
    std::ofstream(dir / "changed", std::ios::binary) << content;
    EXPECT_FALSE(verifyEd25519File(key.publicKeyBase64(), signature, dir / "changed"));

    std::ofstream(dir / "empty", std::ios::binary);
    // An empty file is a valid message of zero bytes, not a read failure.
    EXPECT_TRUE(verifyEd25519File(key.publicKeyBase64(), key.signBase64(""), dir / "empty"));
    EXPECT_FALSE(verifyEd25519File(key.publicKeyBase64(), signature, dir / "missing"));
    EXPECT_FALSE(verifyEd25519File(key.publicKeyBase64(), signature, dir.path()));
}

struct Base64Case {
    const char* text;
    bool valid;
    // Compared only when the text decodes; the 0 in refused cases is never looked at.
    std::size_t bytes;
};

class StrictBase64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(StrictBase64, decodes_only_canonical_text) {
    const auto decoded = decodeBase64(GetParam().text);
    EXPECT_EQ(decoded.has_value(), GetParam().valid) << GetParam().text;
    if (decoded) {
        EXPECT_EQ(decoded->size(), GetParam().bytes);
    }
}

// Four characters give three bytes, less one for each padding sign: "TWE=" gives 2 and "TQ=="
// gives 1. The refused texts have missing, misplaced or surplus padding, whitespace, or the
// URL-safe alphabet.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictBase64,
    ::testing::Values(Base64Case{"", true, 0}, Base64Case{"TWFu", true, 3},
                      Base64Case{"TWE=", true, 2}, Base64Case{"TQ==", true, 1},
                      Base64Case{"TQ", false, 0}, Base64Case{" TWFu", false, 0},
                      Base64Case{"TWFu\n", false, 0}, Base64Case{"TW\nFu", false, 0},
                      Base64Case{"TW=u", false, 0}, Base64Case{"T===", false, 0},
                      Base64Case{"====", false, 0}, Base64Case{"TW-_", false, 0},
                      Base64Case{"TWFu====", false, 0}));

}  // namespace
}  // namespace zuq::update_framework
