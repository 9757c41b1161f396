/*
 * Draws bytes from std::mt19937, whose sequence the C++ standard fixes for each seed, so a test
 * can name its data by length and seed alone and compare digests.
 */
#pragma once

// Test data: reproducible random bytes and their SHA-256 digest in lowercase hexadecimal.

#include <openssl/evp.h>

#include <random>
#include <string>

namespace zuq::test {

inline std::string randomBytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) {
        // The cast keeps the low eight bits of each 32-bit draw.
        c = static_cast<char>(rng());
    }
    return s;
}

inline std::string sha256Hex(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace zuq::test
