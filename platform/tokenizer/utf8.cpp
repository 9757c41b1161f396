/*
 * Reads and writes single UTF-8 characters and mends damaged byte strings. The decoder reports a
 * length of at least one even on failure, and the repair loop relies on that to reach the end.
 */
#include "platform/tokenizer/utf8.hpp"

namespace zuq::tokenizer::utf8 {

Decoded decodeOne(std::string_view bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned lead = byte(0);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t need = 0;
    unsigned low = 0x80, high = 0xBF;  // the range allowed for the second byte
    char32_t cp = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        cp = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        cp = lead & 0x0F;
        // The narrowed second byte refuses overlong forms after E0 and F0, surrogates after ED,
        // and values above U+10FFFF after F4.
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        cp = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return {0, 1, false};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        if (i >= bytes.size() || byte(i) < low || byte(i) > high) {
            // The byte at i is not counted, as it may start the next character: E2 41 gives length
            // 1, and 41 is then read as "A".
            return {0, i, false};
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
        // Only the second byte has a special range; later ones take any continuation byte.
        low = 0x80;
        high = 0xBF;
    }
    return {cp, need + 1, true};
}

std::string encode(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // For U+00E9, the upper bits give C0 | 3 = C3 and the lower six give 80 | 29 = A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    return out;
}

std::string repair(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const Decoded d = decodeOne(bytes.substr(i));
        if (d.valid) {
            out.append(bytes.substr(i, d.length));
        } else {
            // One mark replaces the whole failed start, so E2 82 41 becomes U+FFFD and "A".
            out.append("\xEF\xBF\xBD");
        }
        i += d.length;
    }
    return out;
}

}  // namespace zuq::tokenizer::utf8
