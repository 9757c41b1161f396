#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zuq::tokenizer {

// The byte-level alphabet: every byte stands for one printable character, so that any byte string
// can be spelled with tokens whose texts are valid UTF-8. Printable Latin-1 bytes stand for
// themselves; the others for U+0100 onwards, in byte order.
class ByteLevel {
  public:
    // The character (UTF-8) that stands for each byte.
    static const std::array<std::string, 256>& symbols();

    // Appends the bytes a token text spells. A text with any character outside the alphabet is
    // appended as it is (added tokens such as "<|im_end|>" are mostly plain text).
    static void appendBytes(std::string_view tokenText, std::string& out);
};

}  // namespace zuq::tokenizer
