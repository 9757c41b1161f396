#pragma once

// UTF-8 helpers of the session output path: repair of terminal bytes into valid text, and the
// character boundaries that trimming and replay must respect. Pure functions, thread-safe.

#include <cstddef>
#include <string>
#include <string_view>

namespace zuq_ptyd::utf8 {

// The UTF-8 encoding of U+FFFD REPLACEMENT CHARACTER.
inline constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Appends `bytes` to `out` as valid UTF-8: well-formed characters are copied, and each ill-formed
// sequence is replaced by one U+FFFD per maximal subpart (the Unicode substitution rule).
// A valid but unfinished character at the very end is not written; the result is its length
// (0 to 3), and the caller passes those bytes again in front of the next input.
std::size_t repair(std::string_view bytes, std::string& out);

// The first character boundary at or after `pos` in valid UTF-8 `text` (text.size() at most).
std::size_t next_boundary(std::string_view text, std::size_t pos) noexcept;

}  // namespace zuq_ptyd::utf8
