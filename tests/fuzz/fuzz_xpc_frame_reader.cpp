// Feeds arbitrary bytes, cut into pieces, to the AI transport's message reader. It must never
// crash, hang, read out of bounds or nest without limit, and every message it accepts must encode
// to frames that read back as the same message.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/xpc/frame.hpp"

namespace {

using namespace zuq::xpc;

bool same(const wire::Message& a, const wire::Message& b) {
    if (a.index() != b.index()) {
        return false;
    }
    if (const auto* h = std::get_if<wire::Hello>(&a)) {
        return h->exports == std::get<wire::Hello>(b).exports;
    }
    if (const auto* c = std::get_if<wire::Call>(&a)) {
        const auto& d = std::get<wire::Call>(b);
        return c->id == d.id && c->selector == d.selector && c->arguments == d.arguments;
    }
    if (const auto* r = std::get_if<wire::Reply>(&a)) {
        const auto& s = std::get<wire::Reply>(b);
        return r->id == s.id && r->values == s.values;
    }
    const auto& f = std::get<wire::Failure>(a);
    const auto& g = std::get<wire::Failure>(b);
    return f.id == g.id && f.reason == g.reason;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    // The first byte chooses how the rest arrives: in pieces of 1 to 256 bytes.
    const std::size_t piece = std::size_t{data[0]} + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    FrameReader reader;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        reader.feed(bytes.substr(at, piece));
        for (;;) {
            auto message = reader.next();
            if (!message) {
                return 0;  // the reader is done after a fault
            }
            if (!*message) {
                break;
            }
            // Small frames, so that long messages also cross frame boundaries.
            const std::string frames = encode(**message, 64);
            FrameReader again;
            again.feed(frames);
            auto back = again.next();
            if (!back || !*back || !same(**back, **message)) {
                std::abort();
            }
        }
    }
    return 0;
}
