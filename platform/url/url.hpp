#pragma once

// An absolute URL as text, with the parts the update library looks at. Parsing follows libcurl's
// URL rules with any scheme allowed; a string without a scheme, or one libcurl refuses, does not
// parse. The host follows the generic URL syntax rather than libcurl's tolerance of missing or
// extra slashes: only "scheme://authority" has one, so "https:///feed" and "https:/feed" parse
// without a host.

#include <optional>
#include <string>
#include <string_view>

namespace zuq::platform {

class URL {
  public:
    // The URL the text names, or none when it does not parse.
    static std::optional<URL> parse(std::string_view text);

    // The scheme, lower-cased.
    const std::string& scheme() const { return scheme_; }
    // The host as written (an IPv6 address keeps its brackets); none when the URL has no
    // authority or an empty host.
    const std::optional<std::string>& host() const { return host_; }
    // The text the URL was parsed from, unchanged.
    const std::string& absoluteString() const { return absolute_; }

    // Two URLs are equal when their texts are.
    friend bool operator==(const URL& a, const URL& b) { return a.absolute_ == b.absolute_; }

  private:
    URL(std::string absolute, std::string scheme, std::optional<std::string> host)
        : absolute_(std::move(absolute)), scheme_(std::move(scheme)), host_(std::move(host)) {}

    std::string absolute_;
    std::string scheme_;
    std::optional<std::string> host_;
};

}  // namespace zuq::platform
