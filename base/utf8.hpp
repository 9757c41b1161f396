#pragma once

// UTF-8 as the Unicode Standard defines it (Table 3-7): no overlong forms, no surrogates, nothing
// above U+10FFFF. Checking, repair with U+FFFD, decoding and encoding of one character, character
// boundaries and the trimming of white space. Pure functions, thread-safe.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zuq::base::utf8 {

// The UTF-8 encoding of U+FFFD REPLACEMENT CHARACTER.
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Length of the well-formed character that starts at `p` (1 for ASCII), or 0 when the bytes there
// are not one, including when they are cut short by the end; `n` >= 1 bytes are available.
inline std::size_t sequence_length(const unsigned char* p, std::size_t n) noexcept {
    const unsigned char c = p[0];
    if (c < 0x80) {
        return 1;
    }
    auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) {
        return cont(1) ? 2 : 0;
    }
    if (c >= 0xE0 && c <= 0xEF && n >= 2) {
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        const unsigned char hi = c == 0xED ? 0x9F : 0xBF;  // no surrogates
        return p[1] >= lo && p[1] <= hi && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4 && n >= 2) {
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;  // no overlong forms
        const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
        return p[1] >= lo && p[1] <= hi && cont(2) && cont(3) ? 4 : 0;
    }
    return 0;
}

// True when `bytes` is well-formed UTF-8 throughout.
bool is_valid(std::string_view bytes) noexcept;

// Appends `bytes` to `out` as valid UTF-8: well-formed characters are copied, and each ill-formed
// sequence is replaced by one U+FFFD per maximal subpart (the Unicode substitution rule).
// A valid but unfinished character at the very end is not written; the result is its length
// (0 to 3), and the caller passes those bytes again in front of the next input.
std::size_t repair(std::string_view bytes, std::string& out);

// `bytes` as valid UTF-8, by the same rule as `repair`, with an unfinished character at the end
// replaced too (one U+FFFD): for input that is complete.
std::string repaired(std::string_view bytes);

// One character read from the front of a byte string.
struct Decoded {
    char32_t code_point;  // meaningful when valid
    std::size_t length;   // bytes read: the whole character, or its maximal subpart (>= 1)
    bool valid;
};

// Reads the character at the front of `bytes` (not empty). An ill-formed or cut-off sequence
// reads as its maximal subpart, at least one byte, so that a caller can step over it.
Decoded decode(std::string_view bytes) noexcept;

// Appends the UTF-8 form of `code_point` (a Unicode scalar value) to `out`.
void append(std::string& out, char32_t code_point);

// The UTF-8 form of `code_point` (a Unicode scalar value).
std::string encode(char32_t code_point);

// The first character boundary at or after `pos` in valid UTF-8 `text` (text.size() at most).
std::size_t next_boundary(std::string_view text, std::size_t pos) noexcept;

// True for the characters Unicode calls White_Space: U+0009 to U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t code_point) noexcept;

// `text` without leading and trailing white space (as above). Bytes that are not well-formed
// UTF-8 end the trimming on their side.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace zuq::base::utf8
