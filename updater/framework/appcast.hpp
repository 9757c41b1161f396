#pragma once

// An appcast as the update component reads it: the items of an RSS feed, with the component's own
// prefixed names (names.hpp) for versions, signature, channel and minimum system version.
//
// Per outermost <item>: the version and short version come from the <enclosure> attributes when it
// has them, else from the item's own elements; <enclosure> gives url, length, type and the
// signature. Names are matched as written (no namespace processing). Items without a version are
// left out. Nested items add nothing. No external entity is ever loaded.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuq::update_framework {

struct UpdateItem {
    std::string version;
    std::optional<std::string> shortVersion;
    std::string enclosureUrl;           // empty when the item has no enclosure
    std::uint64_t enclosureLength = 0;  // 0 when absent or not a decimal number
    std::string enclosureType;
    std::string edSignature;             // base64, as written in the feed
    std::optional<std::string> channel;  // none: the item is on the default channel
    std::optional<std::string> minimumSystemVersion;

    // The version shown to people and compared with the running application's short version:
    // the short version when there is one, else the version.
    const std::string& displayVersion() const { return shortVersion ? *shortVersion : version; }

    bool operator==(const UpdateItem&) const = default;
};

struct Appcast {
    std::vector<UpdateItem> items;  // in document order
};

// The largest feed the component reads.
inline constexpr std::size_t kMaxAppcastBytes = 4 * 1024 * 1024;

// Parses a feed; fails with the XML parser's message when it is not well-formed XML.
std::expected<Appcast, std::string> parseAppcast(std::string_view bytes);

}  // namespace zuq::update_framework
