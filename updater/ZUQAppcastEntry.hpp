#pragma once

// One appcast item that carries a version.

#include <optional>
#include <string>

namespace zuq::updater {

struct ZUQAppcastEntry {
    ZUQAppcastEntry(std::string version, std::optional<std::string> shortVersion,
                    std::optional<std::string> minimumSafeVersion)
        : version(std::move(version)),
          shortVersion(std::move(shortVersion)),
          minimumSafeVersion(std::move(minimumSafeVersion)) {}

    std::string version;
    std::optional<std::string> shortVersion;
    // The minimum safe version the item declares for itself.
    std::optional<std::string> minimumSafeVersion;

    bool operator==(const ZUQAppcastEntry&) const = default;
};

}  // namespace zuq::updater
