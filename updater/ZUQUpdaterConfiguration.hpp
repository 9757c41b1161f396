#pragma once

// The checked settings of an updater: the appcast feeds of both channels, the public EdDSA key
// that update archives are signed against, and the expected signing team. A configuration that
// exists has passed every check; both constructors throw the first failing check as a
// ZUQUpdaterError, in this order: stable feed missing or unparsable (bundle only), stable feed
// not https, stable feed without host, beta feed not https, beta feed without host, key empty,
// key not base64 of 32 bytes.

#include <optional>
#include <string>
#include <string_view>

#include "../platform/bundle/bundle.hpp"
#include "../platform/url/url.hpp"
#include "ZUQUpdateChannel.hpp"
#include "ZUQUpdaterError.hpp"

namespace zuq::updater {

class ZUQUpdaterConfiguration {
  public:
    // Without a beta feed the beta channel uses the stable one. The key and the team identifier
    // are kept as given.
    ZUQUpdaterConfiguration(platform::URL stableFeedURL, std::optional<platform::URL> betaFeedURL,
                            std::string publicEDKey, std::optional<std::string> teamIdentifier);

    // From the host application's Info.plist: the update component's feed and public-key keys,
    // "ZUQBetaFeedURL" (a missing or unparsable one means the stable feed) and
    // "ZUQTeamIdentifier" (taken unchanged, also when empty).
    explicit ZUQUpdaterConfiguration(const platform::Bundle& bundle);

    const platform::URL& stableFeedURL() const { return stableFeedURL_; }
    const platform::URL& betaFeedURL() const { return betaFeedURL_; }
    const std::string& publicEDKey() const { return publicEDKey_; }
    // Absent or empty: no team check.
    const std::optional<std::string>& teamIdentifier() const { return teamIdentifier_; }

    // True exactly when `key` is strict base64 (no white space, line breaks or other characters,
    // padding in place) of exactly 32 bytes.
    static bool isValidEDDSAKey(std::string_view key);

    // The beta feed for `beta`, the stable feed for `stable`.
    const platform::URL& feedURL(ZUQUpdateChannel channel) const {
        return channel == ZUQUpdateChannel::beta ? betaFeedURL_ : stableFeedURL_;
    }

    bool operator==(const ZUQUpdaterConfiguration&) const = default;

  private:
    static void requireSecure(const platform::URL& url);

    platform::URL stableFeedURL_;
    platform::URL betaFeedURL_;
    std::string publicEDKey_;
    std::optional<std::string> teamIdentifier_;
};

}  // namespace zuq::updater
