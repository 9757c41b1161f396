#pragma once

// HTTPS GET requests of the update component, through the one HTTPS client (platform/https): https
// only (redirects too, followed to any host), "User-Agent: ZUQ", a status outside 200-299 is a
// failure ("HTTP 404") whose body is not read. Time is bounded by TransferLimits, so that no server
// holds an update cycle. Each call blocks; run it off the main thread. `cancel`, once true, ends
// the transfer within a tenth of a second.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "updater/framework/delegate.hpp"

namespace zuq::update_framework {

// How long the component's downloads may take.
struct TransferLimits {
    // Longest wait for a connection.
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    // A feed fetch ends within this, whatever the server does.
    std::chrono::milliseconds feedDeadline{std::chrono::seconds(60)};
    // An archive fails when fewer than archiveFloor bytes a second arrive over archiveWindow...
    std::uint64_t archiveFloor = 1024;
    std::chrono::milliseconds archiveWindow{std::chrono::seconds(60)};
    // ... or when it takes longer than archiveDeadlineBase plus its length at archiveDeadlineRate
    // bytes a second.
    std::chrono::milliseconds archiveDeadlineBase{std::chrono::seconds(60)};
    std::uint64_t archiveDeadlineRate = 64 * 1024;

    std::chrono::milliseconds archiveDeadline(std::uint64_t length) const;
};

// True for an absolute https URL with a host.
bool isSecureUrl(std::string_view url);

// `url` with the parameters appended to its query as "key=value" pairs joined by "&", both sides
// percent-encoded (everything but letters, digits and "-._~").
std::string withQuery(std::string_view url, const std::vector<FeedParameter>& parameters);

// The body, failing when it would exceed `limit` bytes.
std::expected<std::string, std::string> fetchToMemory(const std::string& url, std::size_t limit,
                                                      const std::atomic<bool>& cancel,
                                                      const TransferLimits& limits = {});

// Writes the body to `fd`, which must hold exactly `length` bytes: a body longer or shorter than
// that fails, as does a Content-Length that announces another size.
std::expected<void, std::string> fetchToFile(const std::string& url, int fd, std::uint64_t length,
                                             const std::atomic<bool>& cancel,
                                             const TransferLimits& limits = {});

}  // namespace zuq::update_framework
