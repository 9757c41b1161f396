#include "updater/framework/transfer.hpp"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <string_view>

#include "platform/https/trust.hpp"
#include "platform/url/url.hpp"

namespace zuq::update_framework {

namespace {

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kLowSpeedSeconds = 60;
constexpr long kMaxRedirects = 5;

struct CurlText {
    char* text = nullptr;
    ~CurlText() { curl_free(text); }
};

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// Receives the body piece by piece; returns false to stop the transfer (the reason in `error`).
using Sink = std::function<bool(std::string_view)>;

struct Transfer {
    Sink sink;
    const std::atomic<bool>* cancel = nullptr;
    std::string error;  // why the sink stopped
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::size_t bytes = size * count;
    return transfer->sink(std::string_view(data, bytes)) ? bytes : 0;
}

int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(context)->cancel->load() ? 1 : 0;
}

std::expected<void, std::string> perform(const std::string& url, Transfer& transfer,
                                         std::optional<std::uint64_t> expectedLength) {
    if (auto initialised = zuq::https::global_init(); !initialised) {
        return std::unexpected(initialised.error());
    }
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        return std::unexpected("cannot make an HTTP request");
    }
    if (auto trusted = zuq::https::configure_trust(easy.get()); !trusted) {
        return std::unexpected(trusted.error());
    }
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "ZUQ");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(e, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    if (expectedLength) {
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*expectedLength));
    }
    char message[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, message);

    const CURLcode code = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    if (code == CURLE_WRITE_ERROR && !transfer.error.empty()) {
        return std::unexpected(transfer.error);
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
        return std::unexpected("cancelled");
    }
    if (code != CURLE_OK) {
        return std::unexpected(*message ? std::string(message) : curl_easy_strerror(code));
    }
    if (status < 200 || status > 299) {
        return std::unexpected("HTTP " + std::to_string(status));
    }
    return {};
}

}  // namespace

bool isSecureUrl(std::string_view url) {
    const auto parsed = platform::URL::parse(url);
    return parsed && parsed->scheme() == "https" && parsed->host() && !parsed->host()->empty();
}

std::string withQuery(std::string_view url, const std::vector<FeedParameter>& parameters) {
    auto escape = [](const std::string& text) {
        CurlText escaped;
        escaped.text = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
        return std::string(escaped.text ? escaped.text : "");
    };
    const auto hash = url.find('#');
    std::string result(url.substr(0, hash));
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
                                                      const std::atomic<bool>& cancel) {
    std::string body;
    Transfer transfer;
    transfer.cancel = &cancel;
    transfer.sink = [&](std::string_view piece) {
        if (body.size() + piece.size() > limit) {
            transfer.error = "the response is larger than " + std::to_string(limit) + " bytes";
            return false;
        }
        body.append(piece);
        return true;
    };
    if (auto done = perform(url, transfer, std::nullopt); !done) {
        return std::unexpected(done.error());
    }
    return body;
}

std::expected<void, std::string> fetchToFile(const std::string& url, int fd, std::uint64_t length,
                                             const std::atomic<bool>& cancel) {
    std::uint64_t written = 0;
    Transfer transfer;
    transfer.cancel = &cancel;
    transfer.sink = [&](std::string_view piece) {
        if (piece.size() > length - written) {
            transfer.error =
                "the download is longer than its announced " + std::to_string(length) + " bytes";
            return false;
        }
        while (!piece.empty()) {
            const ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                transfer.error = std::string("cannot write the download: ") + std::strerror(errno);
                return false;
            }
            piece.remove_prefix(static_cast<std::size_t>(n));
            written += static_cast<std::uint64_t>(n);
        }
        return true;
    };
    if (auto done = perform(url, transfer, length); !done) {
        return done;
    }
    if (written != length) {
        return std::unexpected("the download has " + std::to_string(written) +
                               " bytes, not the announced " + std::to_string(length));
    }
    return {};
}

}  // namespace zuq::update_framework
