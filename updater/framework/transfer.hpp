#pragma once

// HTTPS GET requests of the update component, with libcurl and the shared trust setup: https only
// (redirects too), "User-Agent: ZUQ", a status outside 200-299 is a failure ("HTTP 404"), a
// transfer that moves less than one byte a second for a minute is abandoned. Each call blocks; run
// it off the main thread. `cancel`, once true, ends the transfer within about a second.

#include <atomic>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "updater/framework/delegate.hpp"

namespace zuq::update_framework {

// True for an absolute https URL with a host.
bool isSecureUrl(std::string_view url);

// `url` with the parameters appended to its query as "key=value" pairs joined by "&", both sides
// percent-encoded (everything but letters, digits and "-._~").
std::string withQuery(std::string_view url, const std::vector<FeedParameter>& parameters);

// The body, failing when it would exceed `limit` bytes.
std::expected<std::string, std::string> fetchToMemory(const std::string& url, std::size_t limit,
                                                      const std::atomic<bool>& cancel);

// Writes the body to `fd`, which must hold exactly `length` bytes: a body longer or shorter than
// that fails, as does a Content-Length that announces another size.
std::expected<void, std::string> fetchToFile(const std::string& url, int fd, std::uint64_t length,
                                             const std::atomic<bool>& cancel);

}  // namespace zuq::update_framework
