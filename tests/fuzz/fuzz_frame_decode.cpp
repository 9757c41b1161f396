// Feeds arbitrary bytes to the frame decoder. It must never crash, hang or read out of bounds,
// and whatever it accepts must encode to a frame that decodes to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ptyd/proto/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zuq_proto;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto frame = frame::decode(bytes);
    if (!frame) {
        (void)frame.error().to_string();
        return 0;
    }
    auto encoded = frame::encode(*frame);
    if (!encoded) {
        std::abort();  // anything decoded is valid UTF-8 and within bounds
    }
    auto again = frame::decode(*encoded);
    if (!again || !(*again == *frame)) {
        std::abort();
    }
    return 0;
}

