/*
 * Pins the system prompt by its size, counts and SHA-256 digest, and the material text by whole
 * strings, so that a change of a single byte in the prompt fails a test.
 */
#include "ai/service/prompts.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>

namespace zuq::ai {
namespace {

std::string sha256(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

TEST(SystemPrompt, has_its_exact_bytes) {
    EXPECT_EQ(systemPrompt.size(), 1247u);
    // UTF-8 continuation bytes have the form 10xxxxxx; counting the others counts characters, so
    // 資, three bytes long, counts once.
    const auto characters = std::count_if(systemPrompt.begin(), systemPrompt.end(),
                                          [](char c) { return (c & 0xC0) != 0x80; });
    EXPECT_EQ(characters, 463);
    EXPECT_EQ(std::count(systemPrompt.begin(), systemPrompt.end(), '\n'), 10);
    EXPECT_NE(systemPrompt.back(), '\n');
    EXPECT_EQ(sha256(systemPrompt),
              "a375ef2cc915e20e6b5ed7e5cfa4afcc4e7f083910b95aa6646dc1e0e657f2d7");
}

TEST(MaterialText, falls_back_only_for_empty_texts) {
    // The empty request gets no substitute text, unlike the page and the log.
    EXPECT_EQ(materialText("", "", ""),
              "資料(ページ本文):\n(読めませんでした)\n\n資料(ログ):\n(なし)\n\n依頼:\n");
    // A single space is not empty and is kept.
    EXPECT_EQ(materialText(" ", "L", "依頼"),
              "資料(ページ本文):\n \n\n資料(ログ):\nL\n\n依頼:\n依頼");
}

}  // namespace
}  // namespace zuq::ai
