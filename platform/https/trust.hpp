#pragma once

// What the HTTPS clients (the model download, the update feeds) trust, in one place.
//
// Every libcurl user calls global_init() first, and configure_trust() on each easy handle before
// its transfer. The trust is libcurl's default CA bundle (the system's), plus the certificates of
// the PEM file named by ZUQ_CA_FILE when that variable is set and not empty: for a hub or a feed
// behind a company's TLS-intercepting proxy or on a local mirror.

#include <curl/curl.h>

#include <expected>
#include <filesystem>
#include <string>

namespace zuq::https {

// The environment variable naming the PEM file of certificates trusted in addition.
inline constexpr const char* kCaFileVariable = "ZUQ_CA_FILE";

// curl_global_init(CURL_GLOBAL_DEFAULT), exactly once per process however many threads call it;
// every later call returns the first one's result.
std::expected<void, std::string> global_init();

// Sets the trust of `handle`. Without ZUQ_CA_FILE nothing is set: libcurl's default store (the
// system's bundle) applies. With it, the system bundle and that file, one after the other, are
// handed to libcurl as CURLOPT_CAINFO_BLOB (and CURLOPT_PROXY_CAINFO_BLOB, for an HTTPS proxy).
// A ZUQ_CA_FILE that cannot be read or holds no PEM certificate is an error naming the file and
// the reason (never ignored): the caller must then not go on with the transfer.
[[nodiscard]] std::expected<void, std::string> configure_trust(CURL* handle);

// The bundle configure_trust() hands over: the text of `system_bundle` (left out when it cannot
// be read: a system without a bundle still trusts the extra file), then the text of `extra_file`,
// which must be readable and hold at least one PEM certificate; errors name `extra_file`.
std::expected<std::string, std::string> combined_bundle(const std::filesystem::path& system_bundle,
                                                        const std::filesystem::path& extra_file);

// Where libcurl looks for the system's bundle (CURLINFO_CAINFO, else the Debian path).
std::filesystem::path system_bundle_path(CURL* handle);

}  // namespace zuq::https
