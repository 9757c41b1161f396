/*
 * Walks the text once, gathering valid UTF-8 into runs that end at invalid bytes, which are copied
 * through in place. A run of pure ASCII is copied directly; any other run goes through utf8proc.
 */
#include "platform/tokenizer/nfc.hpp"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "base/utf8.hpp"

namespace zuq::tokenizer {

namespace {

// utf8proc_map allocates its result with malloc, so it has to be released with free rather than
// delete.
struct Free {
    void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

void appendNormalized(std::string_view run, std::string& out) {
    if (run.empty()) {
        return;
    }
    utf8proc_uint8_t* mapped = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(run.data()),
                     static_cast<utf8proc_ssize_t>(run.size()), &mapped,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // Ownership is taken before the length is checked, so that both ways out release the buffer.
    const std::unique_ptr<utf8proc_uint8_t, Free> owned(mapped);
    if (length < 0) {
        out.append(run);  // out of memory: better unnormalized than lost
        return;
    }
    out.append(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

}  // namespace

std::string nfc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t runStart = 0;
    std::size_t i = 0;
    bool ascii = true;  // the run so far is ASCII, which normalization leaves alone
    const auto flush = [&](std::size_t end) {
        const std::string_view run = text.substr(runStart, end - runStart);
        if (ascii) {
            out.append(run);
        } else {
            appendNormalized(run, out);
        }
    };
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // runStart stays where it is, because an ASCII letter can combine with a mark that
            // follows it: "e" and U+0301, bytes 65 CC 81, become C3 A9.
            ++i;
            continue;
        }
        const base::utf8::Decoded d = base::utf8::decode(text.substr(i));
        if (d.valid) {
            ascii = false;
            i += d.length;
            continue;
        }
        // The pending run is written before the invalid bytes to keep the order of the text. The
        // next run starts after them, so nothing is composed across them.
        flush(i);
        out.append(text.substr(i, d.length));
        i += d.length;
        runStart = i;
        ascii = true;
    }
    flush(text.size());
    return out;
}

}  // namespace zuq::tokenizer
