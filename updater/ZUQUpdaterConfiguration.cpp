/*
 * Checks and holds the feed URLs, public key and team identifier, throwing ZUQUpdaterError at the
 * first check that fails. The bundle constructor only gathers strings and delegates to the other
 * one, so both routes pass the same checks. The team identifier is stored unchecked.
 */
#include "updater/ZUQUpdaterConfiguration.hpp"

#include "updater/framework/names.hpp"
#include "updater/text.hpp"

namespace zuq::updater {
namespace {

bool isBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

// The number of bytes that strict base64 text decodes to; none when it is not strict base64:
// groups of four characters of the standard alphabet, the last group padded with "=" to full
// length and nothing after the padding.
std::optional<size_t> base64Length(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    size_t padding = 0;
    // Stops at two, so a third "=" reaches the letter check below and is rejected.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    for (char c : text.substr(0, text.size() - padding)) {
        if (!isBase64Letter(c)) {
            return std::nullopt;
        }
    }
    return text.size() / 4 * 3 - padding;
}

platform::URL resolveBeta(const std::optional<platform::URL>& beta, const platform::URL& stable) {
    return beta ? *beta : stable;
}

}  // namespace

// The comma expression checks the stable URL before moving it. The beta fallback then reads the
// member, not the moved-from parameter, so stableFeedURL_ must be initialised first.
ZUQUpdaterConfiguration::ZUQUpdaterConfiguration(platform::URL stableFeedURL,
                                                 std::optional<platform::URL> betaFeedURL,
                                                 std::string publicEDKey,
                                                 std::optional<std::string> teamIdentifier)
    : stableFeedURL_((requireSecure(stableFeedURL), std::move(stableFeedURL))),
      betaFeedURL_(resolveBeta(betaFeedURL, stableFeedURL_)),
      publicEDKey_(std::move(publicEDKey)),
      teamIdentifier_(std::move(teamIdentifier)) {
    requireSecure(betaFeedURL_);
    // An empty key would also fail the length check; testing it first reports it as missing rather
    // than invalid.
    if (publicEDKey_.empty()) {
        throw ZUQUpdaterError::missingPublicEDKey();
    }
    if (!isValidEDDSAKey(publicEDKey_)) {
        throw ZUQUpdaterError::invalidPublicEDKey();
    }
}

namespace {

platform::URL stableFeedOf(const platform::Bundle& bundle) {
    auto text = bundle.infoString(update_framework::kFeedURLKey);
    auto url = text ? platform::URL::parse(*text) : std::nullopt;
    if (!url) {
        throw ZUQUpdaterError::invalidFeedURL(text.value_or(""));
    }
    return *url;
}

// Text that does not parse counts as absent and falls back to the stable feed; a URL that parses
// but is not HTTPS still throws.
std::optional<platform::URL> betaFeedOf(const platform::Bundle& bundle) {
    auto text = bundle.infoString("ZUQBetaFeedURL");
    return text ? platform::URL::parse(*text) : std::nullopt;
}

}  // namespace

ZUQUpdaterConfiguration::ZUQUpdaterConfiguration(const platform::Bundle& bundle)
    : ZUQUpdaterConfiguration(stableFeedOf(bundle), betaFeedOf(bundle),
                              bundle.infoString(update_framework::kPublicEDKeyKey).value_or(""),
                              bundle.infoString("ZUQTeamIdentifier")) {}

// A 32-byte key takes 44 characters with one "=": 44 / 4 * 3 - 1 = 32. With no padding the same
// length gives 33 and is refused.
bool ZUQUpdaterConfiguration::isValidEDDSAKey(std::string_view key) {
    return base64Length(key) == 32;
}

// The scheme is lowercased first, so "HTTPS" passes too.
void ZUQUpdaterConfiguration::requireSecure(const platform::URL& url) {
    if (asciiLower(url.scheme()) != "https") {
        throw ZUQUpdaterError::insecureFeedURL(url.absoluteString());
    }
    const auto& host = url.host();
    if (!host || host->empty()) {
        throw ZUQUpdaterError::invalidFeedURL(url.absoluteString());
    }
}

}  // namespace zuq::updater
