#pragma once

// The update marker: a small JSON file, "update.json" in the ZUQ folder of the user's Application
// Support folder, that records the latest update step and carries a pending update across the
// restart that installs it.
//
// The file is one compact JSON object with the keys in this order and no white space:
//   {"channel":"stable","checkedAt":"2025-01-31T09:30:00Z","minimumSafeVersion":"1.2.0",
//    "ready":true,"restarting":false,"updated":false,"version":"1.4.0"}
// "checkedAt" is UTC with whole seconds (a fraction is dropped when writing); absent optional
// fields are left out. When reading, "minimumSafeVersion" and "checkedAt" may be missing or null,
// the other five keys must be there with these types, and other keys are ignored.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "../platform/file_manager/file_manager.hpp"
#include "ZUQUpdateChannel.hpp"

namespace zuq::updater {

struct ZUQUpdateMarker {
    using Location = std::optional<std::filesystem::path>;

    ZUQUpdateMarker(std::string version, ZUQUpdateChannel channel, bool ready, bool restarting,
                    bool updated, std::optional<std::string> minimumSafeVersion,
                    std::optional<std::chrono::system_clock::time_point> checkedAt)
        : version(std::move(version)),
          channel(channel),
          ready(ready),
          restarting(restarting),
          updated(updated),
          minimumSafeVersion(std::move(minimumSafeVersion)),
          checkedAt(checkedAt) {}

    // An update's version or the running version.
    std::string version;
    // The channel in force when the record was made.
    ZUQUpdateChannel channel;
    // An update of `version` has been downloaded and waits for installation.
    bool ready;
    // Installation of `version` has begun and the application is relaunching.
    bool restarting;
    // The running application has reached `version`.
    bool updated;
    // The minimum safe version in force when the record was made.
    std::optional<std::string> minimumSafeVersion;
    // When the record was made.
    std::optional<std::chrono::system_clock::time_point> checkedAt;

    // <Application Support>/ZUQ/update.json; none when the file manager knows no Application
    // Support folder. Nothing is created or checked.
    static Location fileURL(const platform::FileManager& fileManager);

    // The marker in the file; none without a location, and for a missing or unreadable file or
    // one that does not hold a marker as described above. Never reports an error. A file larger
    // than 1 MiB, or nested deeper than 8 levels, is no marker and is refused without being
    // parsed; a "checkedAt" that the clock cannot hold exactly (before 1677 or after 2262) makes
    // the file unreadable rather than another date.
    static std::optional<ZUQUpdateMarker> read(const Location& from);

    // Writes the marker: creates the missing folders above the file (a bare file name is in the
    // current folder), then replaces the file
    // atomically (a reader sees the whole old file or the whole new one). Without a location it
    // writes nothing and succeeds. A failure leaves the old file untouched and hands back the
    // system's error; a text that is not UTF-8 fails with illegal_byte_sequence, a date outside
    // the years 0 to 9999 with value_too_large.
    std::expected<void, std::error_code> write(const Location& to) const;

    // Deletes the file, ignoring every error (a missing file included); nothing without a
    // location.
    static void remove(const Location& from);

    // Field by field; dates as instants.
    bool operator==(const ZUQUpdateMarker&) const = default;
};

}  // namespace zuq::updater
