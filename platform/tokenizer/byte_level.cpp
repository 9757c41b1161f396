/*
 * Builds, once on first use, a two-way table between the 256 bytes and the characters that spell
 * them, and uses it to turn token texts back into bytes.
 */
#include "platform/tokenizer/byte_level.hpp"

#include <cstdint>

#include "base/utf8.hpp"

namespace zuq::tokenizer {

namespace {

bool standsForItself(unsigned b) {
    return (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
}

struct Tables {
    std::array<std::string, 256> symbols;
    std::array<std::int16_t, 0x144> byteOf;  // code point -> byte, -1 outside the alphabet

    Tables() {
        byteOf.fill(-1);
        unsigned next = 0x100;
        for (unsigned b = 0; b < 256; ++b) {
            // The 68 bytes that do not stand for themselves take U+0100 to U+0143, hence the 0x144
            // entries in byteOf. The space, 0x20, has 32 such bytes before it and becomes U+0120.
            const char32_t cp = standsForItself(b) ? b : next++;
            symbols[b] = base::utf8::encode(cp);
            byteOf[cp] = static_cast<std::int16_t>(b);
        }
    }
};

const Tables& tables() {
    static const Tables t;
    return t;
}

}  // namespace

const std::array<std::string, 256>& ByteLevel::symbols() {
    return tables().symbols;
}

void ByteLevel::appendBytes(std::string_view tokenText, std::string& out) {
    const auto& byteOf = tables().byteOf;
    const std::size_t start = out.size();
    std::size_t i = 0;
    while (i < tokenText.size()) {
        const auto [cp, length, valid] = base::utf8::decode(tokenText.substr(i));
        // One character outside the alphabet undoes what this call has appended, and the whole
        // text is added unchanged. "a b" is such a text, since a plain space is not in the
        // alphabet.
        if (!valid || cp >= byteOf.size() || byteOf[cp] < 0) {
            out.resize(start);
            out.append(tokenText);
            return;
        }
        out.push_back(static_cast<char>(byteOf[cp]));
        i += length;
    }
}

}  // namespace zuq::tokenizer
