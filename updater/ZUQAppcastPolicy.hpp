#pragma once

// The version rules of the update library, offered to the host too. Everything here is pure
// computation on values and may be called from any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "../platform/url/url.hpp"
#include "ZUQAppcast.hpp"
#include "ZUQUpdaterError.hpp"

namespace zuq::updater {

enum class ComparisonResult { orderedAscending, orderedSame, orderedDescending };

class ZUQAppcastPolicy {
  public:
    ZUQAppcastPolicy() = delete;

    // Reads an appcast: the channel-level minimum safe version and one entry per outermost item
    // that has a version. Element names match in any case, by how they end ("...version",
    // "...shortVersionString", "...minimumSafeVersion"), prefixed or not; enclosure attributes
    // match exactly. No namespace processing, no external entities; text inside CDATA sections
    // does not count. Bytes that are not well-formed XML give appcastUnavailable with the XML
    // parser's description, and nothing of what was read before.
    static std::expected<ZUQAppcast, ZUQUpdaterError> parseAppcast(std::string_view bytes);

    // Orders two version strings. Both are split at every "." (empty pieces kept; the shorter
    // side is padded with empty pieces). Position by position: two pieces that are whole signed
    // decimal integers fitting in 64 bits ("+" or "-" at most once in front, then ASCII digits)
    // compare as numbers; any other two compare as text, ASCII letters without regard to case and
    // runs of ASCII digits by their value (leading zeros do not count), other bytes by their
    // value; the empty piece comes before any other. The first unequal position decides.
    // Ascending means a comes before b.
    static ComparisonResult compare(std::string_view a, std::string_view b);

    // True when `minimumSafeVersion` is absent or empty, or `version` is not ordered before it.
    static bool allows(std::string_view version,
                       const std::optional<std::string>& minimumSafeVersion);

    // True exactly when the two strings are equal as Unicode text: canonically equivalent forms
    // (a precomposed letter and its decomposed form) are equal, but no version rule applies, so
    // "1.0" differs from "1.0.0" and "01" from "1". Text that is not valid UTF-8 is compared byte
    // by byte.
    static bool versionIsEqualTo(std::string_view a, std::string_view b);

    // True when the URL's scheme is "https" in any case and it has a non-empty host.
    static bool isSecure(const platform::URL& url);
};

}  // namespace zuq::updater
