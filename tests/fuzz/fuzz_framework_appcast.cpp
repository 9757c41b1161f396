// The software-update component's appcast reader on arbitrary bytes: it either fails with a
// message or gives items that each carry a version.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/framework/appcast.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto parsed = zuq::update_framework::parseAppcast(
        std::string_view(reinterpret_cast<const char*>(data), size));
    if (!parsed) {
        if (parsed.error().empty()) {
            std::abort();
        }
        return 0;
    }
    for (const auto& item : parsed->items) {
        if (item.version.empty() || item.displayVersion().empty()) {
            std::abort();
        }
    }
    return 0;
}
