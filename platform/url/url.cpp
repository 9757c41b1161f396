#include "platform/url/url.hpp"

#include <curl/curl.h>

#include <memory>

namespace zuq::platform {
namespace {

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct TextDeleter {
    void operator()(char* s) const { curl_free(s); }
};
using Text = std::unique_ptr<char, TextDeleter>;

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(url, which, &out, 0) != CURLUE_OK || out == nullptr) {
        return std::nullopt;
    }
    Text owned(out);
    return std::string(owned.get());
}

}  // namespace

std::optional<URL> URL::parse(std::string_view text) {
    // libcurl reads a C string: a NUL inside would cut the text short unnoticed.
    if (text.find('\0') != std::string_view::npos) {
        return std::nullopt;
    }
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) {
        return std::nullopt;
    }
    std::string absolute(text);
    // Any scheme parses, so that a feed written with http can be refused by name rather than
    // failing to parse; an empty authority parses too, and then has no host.
    if (curl_url_set(url.get(), CURLUPART_URL, absolute.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_NO_AUTHORITY) != CURLUE_OK) {
        return std::nullopt;
    }
    auto scheme = part(url.get(), CURLUPART_SCHEME);
    if (!scheme) {
        return std::nullopt;
    }
    // libcurl reads "https:///feed" as host "feed"; the generic syntax has an empty authority
    // there, and "https:/feed" has none at all.
    std::optional<std::string> host;
    std::string_view rest = text.size() > scheme->size() && text[scheme->size()] == ':'
                                ? text.substr(scheme->size() + 1)
                                : std::string_view();
    if (rest.starts_with("//") && !rest.substr(2).starts_with('/')) {
        host = part(url.get(), CURLUPART_HOST);
        if (host && host->empty()) {
            host.reset();
        }
    }
    return URL(std::move(absolute), std::move(*scheme), std::move(host));
}

}  // namespace zuq::platform
