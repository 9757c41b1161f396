#include "ai/client/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace zuq::ai {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// How many bytes of the character starting at `p` are valid (at most `n`), and how many the
// character needs; a lead byte that starts no character needs 0.
struct Prefix {
    std::size_t valid;
    std::size_t needed;
};

Prefix prefix(const unsigned char* p, std::size_t n) {
    const unsigned char c = p[0];
    std::size_t needed;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        needed = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        needed = 3;
        lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        needed = 4;
        lo = c == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    } else {
        return {0, 0};
    }
    std::size_t valid = 1;
    if (valid < n && p[1] >= lo && p[1] <= hi) {
        ++valid;
        while (valid < needed && valid < n && (p[valid] & 0xC0) == 0x80) {
            ++valid;
        }
    }
    return {valid, needed};
}

}  // namespace

std::string repaired(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    std::size_t clean = 0;  // start of the run of valid bytes not yet copied
    while (i < n) {
        // ASCII, eight bytes at a time: the bulk of page texts and logs.
        std::uint64_t word;
        while (n - i >= 8 && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080u) == 0)) {
            i += 8;
        }
        if (i == n) {
            break;
        }
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Prefix c = prefix(p + i, n - i);
        if (c.needed != 0 && c.valid == c.needed) {
            i += c.valid;
            continue;
        }
        out.append(bytes.substr(clean, i - clean));
        out.append(replacement);
        i += c.valid == 0 ? 1 : c.valid;
        clean = i;
    }
    out.append(bytes.substr(clean));
    return out;
}

}  // namespace zuq::ai
