/*
 * Picks the minimum safe version for a version by matching entries as text, not by version order,
 * so an entry for "1.0" does not answer for "1.0.0".
 */
#include "updater/ZUQAppcast.hpp"

#include "updater/ZUQAppcastPolicy.hpp"

namespace zuq::updater {

std::optional<std::string> ZUQAppcast::minimumSafeVersionFor(std::string_view version) const {
    for (const ZUQAppcastEntry& entry : entries) {
        if (ZUQAppcastPolicy::versionIsEqualTo(entry.version, version) ||
            (entry.shortVersion &&
             ZUQAppcastPolicy::versionIsEqualTo(*entry.shortVersion, version))) {
            return entry.minimumSafeVersion ? entry.minimumSafeVersion : minimumSafeVersion;
        }
    }
    return minimumSafeVersion;
}

}  // namespace zuq::updater
