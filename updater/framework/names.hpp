// The names that our software-update component fixes for its appcast feeds and for the host
// bundle's Info.plist. The update-check library and the component both read these; nothing else
// spells them out.
#pragma once

#include <string_view>

namespace zuq::update_framework {

// Prefix (with its colon) of the component's own element and attribute names in an appcast.
// Feeds declare it as xmlns:zuq="https://zuq.dev/xml-namespaces/update"; readers match the
// prefixed names as written and do no namespace processing.
inline constexpr std::string_view kAppcastPrefix = "zuq:";
inline constexpr std::string_view kAppcastNamespace = "https://zuq.dev/xml-namespaces/update";

// Prefixed appcast names (elements, or attributes of <enclosure>).
inline constexpr std::string_view kVersion = "zuq:version";
inline constexpr std::string_view kShortVersionString = "zuq:shortVersionString";
inline constexpr std::string_view kEdSignature = "zuq:edSignature";
inline constexpr std::string_view kMinimumSafeVersion = "zuq:minimumSafeVersion";
inline constexpr std::string_view kMinimumSystemVersion = "zuq:minimumSystemVersion";
inline constexpr std::string_view kChannel = "zuq:channel";

// Info.plist keys: the default feed location and the public EdDSA key (base64 of 32 bytes).
inline constexpr std::string_view kFeedURLKey = "ZUQFeedURL";
inline constexpr std::string_view kPublicEDKeyKey = "ZUQPublicEDKey";

}  // namespace zuq::update_framework
