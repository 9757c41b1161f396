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

}  // namespace zuq::updater
