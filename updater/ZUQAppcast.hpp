#pragma once

// The parsed appcast of one channel: its channel-level minimum safe version and its versioned
// items in document order.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ZUQAppcastEntry.hpp"

namespace zuq::updater {

struct ZUQAppcast {
    ZUQAppcast(std::optional<std::string> minimumSafeVersion, std::vector<ZUQAppcastEntry> entries)
        : minimumSafeVersion(std::move(minimumSafeVersion)), entries(std::move(entries)) {}

    // Declared outside every item.
    std::optional<std::string> minimumSafeVersion;
    std::vector<ZUQAppcastEntry> entries;

    // The minimum safe version that applies to `version`: the first entry whose version, or
    // short version, is the same text (canonically equivalent) decides, with its own minimum or
    // else the channel-level one; later entries are not consulted. Without such an entry, the
    // channel-level minimum.
    std::optional<std::string> minimumSafeVersionFor(std::string_view version) const;

    bool operator==(const ZUQAppcast&) const = default;
};

}  // namespace zuq::updater
