/*
 * Downloads update feeds and archives through the https client, and checks and extends the
 * addresses used for them. Both fetches start from requestFor and then set their own limits:
 * fetchToMemory returns a body capped at a given size, while fetchToFile streams through a
 * FileSink into the caller's descriptor and succeeds only at the announced length. The cancel flag
 * is handed to the client as its stop condition.
 */
#include "updater/framework/transfer.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "platform/https/client.hpp"
#include "platform/url/url.hpp"

namespace zuq::update_framework {

namespace {

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

https::Request requestFor(const std::string& url, const std::atomic<bool>& cancel,
                          const TransferLimits& limits) {
    https::Request request;
    request.url = url;
    request.headers = {"User-Agent: ZUQ"};
    request.redirectHost = [](std::string_view) { return true; };  // https is enough
    request.limits.connect = limits.connect;
    // The flag is captured by reference, so it must outlive the request.
    request.stopWhen = [&cancel] { return cancel.load(); };
    return request;
}

// The body into a file of a known length: any other length fails.
class FileSink : public https::Sink {
  public:
    FileSink(int fd, std::uint64_t length) : fd(fd), length(length) {}

    bool response(const https::Response& response) override {
        return response.status >= 200 && response.status <= 299;
    }

    Take body(std::string_view piece) override {
        // written never exceeds length, so the subtraction cannot wrap. With length 100 and 90
        // written, a piece of 11 bytes is refused before any of it reaches the file.
        if (piece.size() > length - written) {
            error =
                "the download is longer than its announced " + std::to_string(length) + " bytes";
            return Take::stop;
        }
        // write may take only part of a piece, so the rest is offered again until none is left.
        while (!piece.empty()) {
            const ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                error = std::string("cannot write the download: ") + std::strerror(errno);
                return Take::stop;
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
            written += static_cast<std::uint64_t>(n);
        }
        return Take::all;
    }

    const int fd;
    const std::uint64_t length;
    std::uint64_t written = 0;
    std::string error;  // why the body was refused
};

}  // namespace

std::chrono::milliseconds TransferLimits::archiveDeadline(std::uint64_t length) const {
    // A rate of 0 counts as 1, which avoids dividing by zero. Whole seconds and remainder are
    // scaled apart, so that length * 1000 is never formed and cannot overflow: 2500 bytes at rate
    // 1000 give 2000 + 500 ms on top of the base.
    const std::uint64_t rate = std::max<std::uint64_t>(archiveDeadlineRate, 1);
    return archiveDeadlineBase +
           std::chrono::milliseconds(length / rate * 1000 + length % rate * 1000 / rate);
}

bool isSecureUrl(std::string_view url) {
    const auto parsed = platform::URL::parse(url);
    return parsed && parsed->scheme() == "https" && parsed->host() && !parsed->host()->empty();
}

// Puts the parameters before any fragment: adding k=v to "/f?x=1#t" gives "/f?x=1&k=v#t". With no
// parameters the address comes back unchanged.
std::string withQuery(std::string_view url, const std::vector<FeedParameter>& parameters) {
    auto escape = [](const std::string& text) {
        CurlText escaped;
        escaped.text = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
        return std::string(escaped.text ? escaped.text : "");
    };
    const auto hash = url.find('#');
    std::string result(url.substr(0, hash));
    // The fragment is already cut off, so a "?" inside it does not count as a query. An address
    // already ending in "?" or "&" needs no separator, which the zero character stands for.
    char separator = result.find('?') == std::string::npos ? '?' : '&';
    if (separator == '&' && (result.back() == '?' || result.back() == '&')) {
        separator = '\0';
    }
    for (const auto& parameter : parameters) {
        if (separator != '\0') {
            result += separator;
        }
        result += escape(parameter.key) + "=" + escape(parameter.value);
        separator = '&';
    }
    if (hash != std::string_view::npos) {
        result += url.substr(hash);
    }
    return result;
}

std::expected<std::string, std::string> fetchToMemory(const std::string& url, std::size_t limit,
                                                      const std::atomic<bool>& cancel,
                                                      const TransferLimits& limits) {
    https::Request request = requestFor(url, cancel, limits);
    request.limits.overall = limits.feedDeadline;
    request.limits.maxBodyBytes = limit;
    auto fetched = https::fetch(std::move(request));
    if (!fetched) {
        return std::unexpected(fetched.error().message);
    }
    return std::move(fetched->body);
}

std::expected<void, std::string> fetchToFile(const std::string& url, int fd, std::uint64_t length,
                                             const std::atomic<bool>& cancel,
                                             const TransferLimits& limits) {
    https::Request request = requestFor(url, cancel, limits);
    request.limits.lowSpeedBytesPerSecond = limits.archiveFloor;
    request.limits.lowSpeedWindow = limits.archiveWindow;
    request.limits.overall = limits.archiveDeadline(length);
    request.limits.maxBodyBytes = length;
    FileSink sink(fd, length);
    https::Transfer transfer(std::move(request));
    // The sink's own text comes first because it says why the body was refused; a refused status
    // leaves it empty, and the client's message is used.
    if (auto done = transfer.run(sink); !done) {
        return std::unexpected(sink.error.empty() ? done.error().message : sink.error);
    }
    // The sink stops a body that is too long; this catches one that ends early. Bytes already
    // written stay in the file on failure.
    if (sink.written != length) {
        return std::unexpected("the download has " + std::to_string(sink.written) +
                               " bytes, not the announced " + std::to_string(length));
    }
    return {};
}

}  // namespace zuq::update_framework
