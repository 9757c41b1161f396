#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zuq::tokenizer::utf8 {

// One character read from the front of a byte string.
struct Decoded {
    char32_t codePoint;  // meaningful when valid
    std::size_t length;  // bytes read: the whole character, or the longest start of one (>= 1)
    bool valid;
};

// Reads the character at the front of `bytes` (not empty). An invalid or cut-off sequence reads
// as its longest valid start, at least one byte, so that a caller can step over it.
Decoded decodeOne(std::string_view bytes);

// The UTF-8 form of a code point (a valid scalar value).
std::string encode(char32_t codePoint);

// `bytes` with every invalid or cut-off sequence replaced by U+FFFD, one per longest valid start.
std::string repair(std::string_view bytes);

}  // namespace zuq::tokenizer::utf8
