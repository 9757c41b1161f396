#pragma once

#include <string>
#include <string_view>

namespace zuq::ai {

// `bytes` as valid UTF-8: each maximal ill-formed subsequence (a byte that cannot start a
// character, or the valid start of one that breaks off) becomes one U+FFFD; everything else is
// kept as it is.
std::string repaired(std::string_view bytes);

}  // namespace zuq::ai
