#include "base/utf8.hpp"

#include <cstring>

namespace zuq::base::utf8 {
namespace {

struct Lead {
    std::size_t length;      // bytes of the whole character, 0 for a byte that cannot lead
    std::uint8_t low, high;  // the range of the second byte; later bytes are always 80..BF
};

// The well-formed byte sequences of the Unicode Standard (Table 3-7), keyed by their first byte.
constexpr Lead lead_of(std::uint8_t b) noexcept {
    if (b < 0x80)
        return {1, 0, 0};
    if (b < 0xC2)
        return {0, 0, 0};
    if (b < 0xE0)
        return {2, 0x80, 0xBF};
    if (b == 0xE0)
        return {3, 0xA0, 0xBF};
    if (b == 0xED)
        return {3, 0x80, 0x9F};
    if (b < 0xF0)
        return {3, 0x80, 0xBF};
    if (b == 0xF0)
        return {4, 0x90, 0xBF};
    if (b < 0xF4)
        return {4, 0x80, 0xBF};
    if (b == 0xF4)
        return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// How many bytes from p[0] (0x80 or above), lead included, still fit the character it begins:
// 0 when it cannot begin one, the whole length when the character is complete.
std::size_t fitting(const std::uint8_t* p, std::size_t n, const Lead& lead) noexcept {
    if (lead.length == 0) {
        return 0;
    }
    std::size_t good = 1;
    if (n > 1 && p[1] >= lead.low && p[1] <= lead.high) {
        good = 2;
        while (good < lead.length && good < n && (p[good] & 0xC0) == 0x80) {
            ++good;
        }
    }
    return good;
}

// Skips ASCII from i, eight bytes at a time; the bulk of terminal output and page texts.
std::size_t skip_ascii(const std::uint8_t* p, std::size_t i, std::size_t n) noexcept {
    std::uint64_t word;
    while (n - i >= 8) {
        std::memcpy(&word, p + i, 8);
        if ((word & 0x8080808080808080u) != 0) {
            break;
        }
        i += 8;
    }
    while (i < n && p[i] < 0x80) {
        ++i;
    }
    return i;
}

}  // namespace

bool is_valid(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (;;) {
        i = skip_ascii(p, i, n);
        if (i == n) {
            return true;
        }
        const std::size_t length = sequence_length(p + i, n - i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
}

std::size_t repair(std::string_view bytes, std::string& out) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    out.reserve(out.size() + n);
    std::size_t i = 0;
    std::size_t run = 0;  // start of the well-formed stretch not yet copied
    for (;;) {
        i = skip_ascii(p, i, n);
        if (i == n) {
            break;
        }
        const Lead lead = lead_of(p[i]);
        const std::size_t good = fitting(p + i, n - i, lead);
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

std::string repaired(std::string_view bytes) {
    std::string out;
    if (repair(bytes, out) != 0) {
        out.append(REPLACEMENT);
    }
    return out;
}

Decoded decode(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    if (p[0] < 0x80) {
        return {p[0], 1, true};
    }
    const Lead lead = lead_of(p[0]);
    const std::size_t good = fitting(p, bytes.size(), lead);
    if (good == 0 || good != lead.length) {
        return {0, good == 0 ? 1 : good, false};
    }
    static constexpr std::uint8_t lead_bits[] = {0, 0, 0x1F, 0x0F, 0x07};
    char32_t cp = p[0] & lead_bits[good];
    for (std::size_t i = 1; i < good; ++i) {
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    return {cp, good, true};
}

void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        const char bytes[] = {static_cast<char>(0xC0 | (cp >> 6)),
                              static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, sizeof bytes);
    } else if (cp < 0x10000) {
        const char bytes[] = {static_cast<char>(0xE0 | (cp >> 12)),
                              static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, sizeof bytes);
    } else {
        const char bytes[] = {
            static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
            static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
        out.append(bytes, sizeof bytes);
    }
}

std::string encode(char32_t cp) {
    std::string out;
    append(out, cp);
    return out;
}

std::size_t next_boundary(std::string_view text, std::size_t pos) noexcept {
    while (pos < text.size() && (static_cast<std::uint8_t>(text[pos]) & 0xC0) == 0x80) {
        ++pos;
    }
    return pos < text.size() ? pos : text.size();
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    while (!text.empty()) {
        const Decoded d = decode(text);
        if (!d.valid || !is_white_space(d.code_point)) {
            break;
        }
        text.remove_prefix(d.length);
    }
    while (!text.empty()) {
        // A character is at most four bytes: find where the last one starts.
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        const Decoded d = decode(text.substr(start));
        if (!d.valid || d.length != text.size() - start || !is_white_space(d.code_point)) {
            break;
        }
        text.remove_suffix(d.length);
    }
    return text;
}

}  // namespace zuq::base::utf8
