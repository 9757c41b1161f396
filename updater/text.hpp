#pragma once

// Small text rules shared inside the update library.

#include <string>
#include <string_view>

namespace zuq::updater {

inline char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

inline std::string asciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        c = asciiLower(c);
    }
    return out;
}

// `s` without leading and trailing white space and line breaks: the Unicode space separators,
// line and paragraph separators, U+0009 to U+000D and U+0085. Bytes that are not valid UTF-8 end
// the trimming on their side.
std::string_view trimWhitespace(std::string_view s);

// True when `s` is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

}  // namespace zuq::updater
