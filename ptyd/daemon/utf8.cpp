#include "ptyd/daemon/utf8.hpp"

#include <cstdint>

namespace zuq_ptyd::utf8 {
namespace {

struct Lead {
    std::size_t length;     // bytes of the whole character, 0 for a byte that cannot lead
    std::uint8_t low, high;  // the range of the second byte; later bytes are always 80..BF
};

// The well-formed byte sequences of the Unicode Standard (Table 3-7), keyed by their first byte.
constexpr Lead lead_of(std::uint8_t b) noexcept {
    if (b < 0x80) return {1, 0, 0};
    if (b < 0xC2) return {0, 0, 0};
    if (b < 0xE0) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b < 0xF0) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b < 0xF4) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::size_t repair(std::string_view bytes, std::string& out) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    out.reserve(out.size() + n);
    std::size_t i = 0;
    std::size_t run = 0;  // start of the well-formed stretch not yet copied
    while (i < n) {
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const Lead lead = lead_of(p[i]);
        // `good` counts the bytes, lead included, that still fit the character begun at i.
        std::size_t good = lead.length == 0 ? 0 : 1;
        if (good == 1 && i + 1 < n && p[i + 1] >= lead.low && p[i + 1] <= lead.high) {
            good = 2;
            while (good < lead.length && i + good < n && (p[i + good] & 0xC0) == 0x80) {
                ++good;
            }
        }
        if (good > 0 && good == lead.length) {
            i += good;
            continue;
        }
        out.append(bytes.substr(run, i - run));
        if (good > 0 && i + good == n) {
            return good;  // cut short only by the end of the input: carried, not replaced
        }
        out.append(REPLACEMENT);
        i += good == 0 ? 1 : good;
        run = i;
    }
    out.append(bytes.substr(run));
    return 0;
}

std::size_t next_boundary(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80) {
        ++pos;
    }
    return pos < text.size() ? pos : text.size();
}

}  // namespace zuq_ptyd::utf8
