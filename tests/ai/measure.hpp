#pragma once

// What the scripted system model answers to the request "measure": the prompt's size in bytes and
// its 64-bit FNV-1a hash, so that a test can check a very long prompt without it coming back.

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace zuq::test {

inline std::string measure(std::string_view text) {
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (const char c : text) {
        hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    return "bytes=" + std::to_string(text.size()) + " fnv=" + hex;
}

}  // namespace zuq::test
