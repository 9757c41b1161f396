#include "ai/service/streaming_download.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "platform/https/trust.hpp"

namespace zuq::ai {

namespace {

// Enough for any real chain of mirrors; a loop between allowed hosts ends as a network failure.
constexpr int maxRedirects = 16;

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

Url parsedUrl(const std::string& text) {
    Url url(curl_url(), curl_url_cleanup);
    if (url && curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        url.reset();
    }
    return url;
}

std::optional<std::string> part(CURLU* url, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, 0) != CURLUE_OK || text == nullptr) {
        return std::nullopt;
    }
    std::string result(text);
    curl_free(text);
    return result;
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool endsWithSubdomainOf(std::string_view host, std::string_view parent) {
    return host.size() > parent.size() && host.ends_with(parent) &&
           host[host.size() - parent.size() - 1] == '.';
}

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

Slist slist(const std::vector<std::string>& items) {
    curl_slist* list = nullptr;
    for (const std::string& item : items) {
        curl_slist* longer = curl_slist_append(list, item.c_str());
        if (longer == nullptr) {
            curl_slist_free_all(list);
            return nullptr;
        }
        list = longer;
    }
    return Slist(list);
}

}  // namespace

StreamingDownload::StreamingDownload(Request request, std::int64_t resumeOffset, Options options)
    : request(std::move(request)), resumeOffset(resumeOffset), options(std::move(options)) {
    if (https::global_init()) {
        multi = curl_multi_init();
    }
}

StreamingDownload::~StreamingDownload() {
    cancel();
    if (worker.joinable()) {
        worker.join();
    }
    if (easy != nullptr) {
        curl_easy_cleanup(easy);
    }
    if (multi != nullptr) {
        curl_multi_cleanup(multi);
    }
}

void StreamingDownload::start() {
    if (started.exchange(true)) {
        return;
    }
    try {
        worker = std::thread([this] {
            pthread_setname_np(pthread_self(), "qwen-transfer");
            transfer();
        });
    } catch (const std::system_error& e) {
        stream.finish(PlatformError{std::string("cannot start the transfer: ") + e.what()});
    }
}

void StreamingDownload::cancel() {
    if (!started.load() || cancelled.exchange(true)) {
        return;
    }
    if (multi != nullptr) {
        curl_multi_wakeup(multi);
    }
}

bool StreamingDownload::allowed(std::optional<std::string_view> host, const ModelHub& hub) {
    if (!host) {
        return false;
    }
    const std::string hubHost = hub.hostName();
    const std::string aliasHost = hub.aliasHostName();
    return *host == hubHost || *host == aliasHost || endsWithSubdomainOf(*host, aliasHost) ||
           endsWithSubdomainOf(*host, hubHost);
}

bool StreamingDownload::allowed(std::optional<std::string_view> host) {
    return allowed(host, ModelHub::fromSettings());
}

void StreamingDownload::transfer() {
    if (multi == nullptr || (easy = curl_easy_init()) == nullptr) {
        stream.finish(PlatformError{"cannot make a transfer"});
        return;
    }
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        hop = Hop{};
        const std::optional<int> code = perform(url);
        if (!code || hop.rejected) {
            return;  // the stream has been finished
        }
        if (*code != CURLE_OK) {
            finishWithError(*code);
            return;
        }
        if (hop.follow.empty()) {
            stream.finish();
            return;
        }
        if (redirects == maxRedirects) {
            stream.finish(QwenFailure{QwenState::Failure::network});
            return;
        }
        url = hop.follow;
    }
}

std::optional<int> StreamingDownload::perform(const std::string& url) {
    currentUrl = url;
    const Slist headers = slist(request.headers);
    const Slist resolve = slist(options.resolve);
    curl_easy_reset(easy);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(easy, CURLOPT_RESOLVE, resolve.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &StreamingDownload::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &StreamingDownload::onData);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    if (auto trusted = https::configure_trust(easy); !trusted) {
        stream.finish(PlatformError{trusted.error()});
        return std::nullopt;
    }
    errorText[0] = '\0';

    if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
        stream.finish(PlatformError{"cannot start the transfer"});
        return std::nullopt;
    }
    lastData = std::chrono::steady_clock::now();
    std::optional<int> result;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
                done = true;
            }
        }
        if (done) {
            break;
        }
        if (cancelled.load()) {
            stream.finish(PlatformError{"cancelled"});
            break;
        }
        const auto idle = std::chrono::steady_clock::now() - lastData;
        if (idle >= request.timeout) {
            stream.finish(PlatformError{"the request timed out"});
            break;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(request.timeout - idle);
        const int wait = static_cast<int>(std::clamp<std::int64_t>(left.count() + 1, 1, 1000));
        curl_multi_poll(multi, nullptr, 0, wait, nullptr);
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

std::size_t StreamingDownload::onHeader(char* data, std::size_t size, std::size_t count,
                                        void* self) {
    auto* download = static_cast<StreamingDownload*>(self);
    const std::size_t length = size * count;
    download->lastData = std::chrono::steady_clock::now();
    std::string_view line(data, length);
    if (line == "\r\n" || line == "\n") {
        return download->headersComplete() ? length : 0;
    }
    if (line.starts_with("HTTP/")) {
        download->hop.location.clear();
        return length;
    }
    constexpr std::string_view name = "location:";
    if (line.size() > name.size() &&
        std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        std::string_view value = line.substr(name.size());
        const auto first = value.find_first_not_of(" \t");
        const auto last = value.find_last_not_of(" \t\r\n");
        download->hop.location = first == std::string_view::npos
                                     ? ""
                                     : std::string(value.substr(first, last - first + 1));
    }
    return length;
}

bool StreamingDownload::headersComplete() {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
        return true;  // an interim response; the real one follows
    }
    if (isRedirect(status) && !hop.location.empty()) {
        if (std::optional<std::string> target = redirectTarget(hop.location)) {
            hop.follow = std::move(*target);
            return true;
        }
    }
    if (status == 200 || status == 206) {
        if (resumeOffset > 0 && status == 200) {
            restartedFlag.store(true);
        }
        hop.accepted = true;
        return true;
    }
    hop.rejected = true;
    stream.finish(QwenFailure{QwenState::Failure::network});
    return false;
}

// The absolute URL that `location` leads to from the current one, when a redirect may go there:
// HTTPS to an allowed host.
std::optional<std::string> StreamingDownload::redirectTarget(const std::string& location) const {
    Url url = parsedUrl(currentUrl);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    const std::optional<std::string> scheme = part(url.get(), CURLUPART_SCHEME);
    if (scheme != "https" || !allowed(part(url.get(), CURLUPART_HOST), options.hub)) {
        return std::nullopt;
    }
    return part(url.get(), CURLUPART_URL);
}

std::size_t StreamingDownload::onData(char* data, std::size_t size, std::size_t count, void* self) {
    auto* download = static_cast<StreamingDownload*>(self);
    const std::size_t length = size * count;
    download->lastData = std::chrono::steady_clock::now();
    if (download->hop.accepted) {
        download->stream.yield(std::string(data, length));
    }
    return length;
}

void StreamingDownload::finishWithError(int code) {
    std::string message = curl_easy_strerror(static_cast<CURLcode>(code));
    if (errorText[0] != '\0') {
        message += ": ";
        message += errorText;
    }
    stream.finish(PlatformError{std::move(message)});
}

}  // namespace zuq::ai
