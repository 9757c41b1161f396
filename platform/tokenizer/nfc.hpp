#pragma once

#include <string>
#include <string_view>

namespace zuq::tokenizer {

// The text in Unicode normalization form C. Bytes that are not valid UTF-8 are kept as they are
// and normalization restarts after them.
std::string nfc(std::string_view text);

}  // namespace zuq::tokenizer
