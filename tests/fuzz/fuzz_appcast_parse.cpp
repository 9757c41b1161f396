// Feeds arbitrary bytes to the appcast parser. It must never crash, hang or grow without bound
// (entity expansion included), and the versions it finds must order consistently.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/ZUQAppcastPolicy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zuq::updater;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto feed = ZUQAppcastPolicy::parseAppcast(bytes);
    if (!feed) {
        (void)feed.error().errorDescription();
        return 0;
    }
    const ZUQAppcastEntry* previous = nullptr;
    for (const ZUQAppcastEntry& entry : feed->entries) {
        // An entry's own version finds an entry, so no minimum means the feed names none.
        auto minimum = feed->minimumSafeVersionFor(entry.version);
        if (!minimum && feed->minimumSafeVersion) {
            std::abort();
        }
        if (previous) {
            auto forward = ZUQAppcastPolicy::compare(previous->version, entry.version);
            auto backward = ZUQAppcastPolicy::compare(entry.version, previous->version);
            bool mirrored = (forward == ComparisonResult::orderedSame) ==
                                (backward == ComparisonResult::orderedSame) &&
                            (forward == ComparisonResult::orderedAscending) ==
                                (backward == ComparisonResult::orderedDescending);
            if (!mirrored) {
                std::abort();
            }
            (void)ZUQAppcastPolicy::allows(entry.version, minimum);
            (void)ZUQAppcastPolicy::versionIsEqualTo(previous->version, entry.version);
        }
        previous = &entry;
    }
    return 0;
}
