#pragma once

// Every error the update library reports. Each case has a fixed Japanese description; building a
// configuration throws these, everything else hands them back as values.

#include <exception>
#include <optional>
#include <string>
#include <variant>

namespace zuq::updater {

class ZUQUpdaterError : public std::exception {
  public:
    // A feed URL has no scheme or one other than https; carries the URL's text.
    struct InsecureFeedURL {
        std::string url;
        bool operator==(const InsecureFeedURL&) const = default;
    };
    // The stable feed URL is missing or does not parse, or a feed URL has no host; carries the
    // URL's text (empty when it was missing).
    struct InvalidFeedURL {
        std::string url;
        bool operator==(const InvalidFeedURL&) const = default;
    };
    // The running application's signing team differs from the expected one; `actual` is absent
    // when the application is not signed by any team.
    struct TeamIdentifierMismatch {
        std::string expected;
        std::optional<std::string> actual;
        bool operator==(const TeamIdentifierMismatch&) const = default;
    };
    // An offered update is ordered before the minimum safe version.
    struct VersionBelowMinimumSafe {
        std::string candidate;
        std::string minimum;
        bool operator==(const VersionBelowMinimumSafe&) const = default;
    };
    // Fetching or reading the appcast failed; carries the reason.
    struct AppcastUnavailable {
        std::string text;
        bool operator==(const AppcastUnavailable&) const = default;
    };
    // The public EdDSA key is empty or absent.
    struct MissingPublicEDKey {
        bool operator==(const MissingPublicEDKey&) const = default;
    };
    // The public EdDSA key is not base64 text of exactly 32 bytes.
    struct InvalidPublicEDKey {
        bool operator==(const InvalidPublicEDKey&) const = default;
    };

    using Case = std::variant<InsecureFeedURL, InvalidFeedURL, TeamIdentifierMismatch,
                              VersionBelowMinimumSafe, AppcastUnavailable, MissingPublicEDKey,
                              InvalidPublicEDKey>;

    ZUQUpdaterError(Case value);  // NOLINT(google-explicit-constructor): every case is an error

    static ZUQUpdaterError insecureFeedURL(std::string url) {
        return Case{InsecureFeedURL{std::move(url)}};
    }
    static ZUQUpdaterError invalidFeedURL(std::string url) {
        return Case{InvalidFeedURL{std::move(url)}};
    }
    static ZUQUpdaterError teamIdentifierMismatch(std::string expected,
                                                  std::optional<std::string> actual) {
        return Case{TeamIdentifierMismatch{std::move(expected), std::move(actual)}};
    }
    static ZUQUpdaterError versionBelowMinimumSafe(std::string candidate, std::string minimum) {
        return Case{VersionBelowMinimumSafe{std::move(candidate), std::move(minimum)}};
    }
    static ZUQUpdaterError appcastUnavailable(std::string text) {
        return Case{AppcastUnavailable{std::move(text)}};
    }
    static ZUQUpdaterError missingPublicEDKey() { return Case{MissingPublicEDKey{}}; }
    static ZUQUpdaterError invalidPublicEDKey() { return Case{InvalidPublicEDKey{}}; }

    // The case with its values; inspect with std::get_if or std::holds_alternative.
    const Case& value() const noexcept { return value_; }

    // The case's Japanese description, with its values put in as they are.
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Equal when the same case carries equal values.
    friend bool operator==(const ZUQUpdaterError& a, const ZUQUpdaterError& b) {
        return a.value_ == b.value_;
    }

  private:
    Case value_;
    std::string description_;
};

}  // namespace zuq::updater
