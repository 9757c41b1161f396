#include "platform/https/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <limits>

#include "platform/https/handles.hpp"
#include "platform/https/trust.hpp"

namespace zuq::https {

namespace {

using TimePoint = platform::Clock::TimePoint;

// More header than any real server sends; a server that sends without end is stopped here.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;
using std::chrono::milliseconds;

struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<List> listOf(const std::vector<std::string>& items) {
    List list;
    for (const std::string& item : items) {
        curl_slist* longer = curl_slist_append(list.get(), item.c_str());
        if (longer == nullptr) {
            return std::nullopt;
        }
        (void)list.release();
        list.reset(longer);
    }
    return list;
}

std::optional<std::string> urlPart(CURLU* url, CURLUPart which) {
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

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

std::string seconds(milliseconds span) {
    if (span.count() % 1000 == 0) {
        return std::to_string(span.count() / 1000) + " s";
    }
    return std::to_string(span.count()) + " ms";
}

// The body bytes of the last low-speed window, counted in slots of a 60th of the window, on the
// transfer's own time (paused time left out). Each time the transfer's time crosses into a new
// slot, the window that ends there is judged, so that silence is caught after one window and one
// slot at most, wherever it begins.
class LowSpeedWindow {
  public:
    using Duration = platform::Clock::Duration;

    explicit LowSpeedWindow(Duration window) : window(std::max(window, Duration(1))) {}

    // Moves to the slot that holds `elapsed` (the transfer's time, never less than before); false
    // when a window that ended since the last move carried fewer than `floor` bytes. Only the
    // newest such window needs a look: the slots passed over hold nothing, so the older windows
    // carried at least as much.
    bool moveTo(Duration elapsed, double floor) {
        const std::int64_t to = slotOf(elapsed);
        if (to <= slot) {
            return true;
        }
        for (std::int64_t s = std::max(slot + 1, to - kSlots); s <= to; ++s) {
            counts[index(s)] = 0;
        }
        slot = to;
        if (to < kSlots) {
            return true;  // the first whole window has not ended yet
        }
        std::uint64_t carried = 0;
        for (std::int64_t s = to - kSlots; s < to; ++s) {
            carried += counts[index(s)];
        }
        return static_cast<double>(carried) >= floor;
    }

    // Counts bytes that arrived in the current slot (after moveTo() for their time).
    void add(std::uint64_t bytes) { counts[index(slot)] += bytes; }

    // The transfer's time at which the next slot begins.
    Duration nextSlot() const { return startOf(slot + 1); }

  private:
    static constexpr std::int64_t kSlots = 60;

    // Slot k covers [k × window / 60, (k + 1) × window / 60).
    std::int64_t slotOf(Duration elapsed) const {
        const auto whole = elapsed.count() / window.count();
        const auto rest = elapsed.count() % window.count();
        return whole * kSlots + rest * kSlots / window.count();
    }
    Duration startOf(std::int64_t k) const {
        const auto part = (k % kSlots) * window.count();
        return Duration((k / kSlots) * window.count() + (part + kSlots - 1) / kSlots);
    }
    static std::size_t index(std::int64_t k) { return static_cast<std::size_t>(k % (kSlots + 1)); }

    const Duration window;
    // The slots from `slot` - 60 to `slot`: a whole window and the slot in progress.
    std::array<std::uint64_t, kSlots + 1> counts{};
    std::int64_t slot = 0;
};

// The connect limit of one hop, on the steady clock: from the hop's start until its request has
// gone out (name lookup, a proxy's tunnel and TLS included, or a connection that is reused).
class ConnectLimit {
  public:
    explicit ConnectLimit(milliseconds limit) : limit(limit), over(limit.count() <= 0) {}

    // The time left, rounded up; nothing once the hop has connected, or without a limit.
    std::optional<milliseconds> left(CURL* easy) {
        if (over) {
            return std::nullopt;
        }
        // The µs until the request went out: at least 1 once it has.
        curl_off_t sent = 0;
        if (curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK && sent > 0) {
            over = true;
            return std::nullopt;
        }
        return std::chrono::ceil<milliseconds>(limit -
                                               (std::chrono::steady_clock::now() - started));
    }

    const milliseconds limit;

  private:
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    bool over;  // connected, or no limit
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

struct Transfer::Impl {
    // What one hop's response decided.
    struct Hop {
        Impl* owner = nullptr;
        std::string url;
        std::unique_ptr<Handles> handles;  // let go (handles.hpp) when the hop ends
        std::vector<std::pair<std::string, std::string>> headers;  // of the current header block
        std::size_t headerBytes = 0;                               // of every block of the hop
        std::string location;
        std::optional<std::string> follow;  // an allowed redirect's target
        std::optional<Response> response;   // the final response, accepted by the sink
        std::optional<Error> error;         // why a callback stopped the transfer

        CURL* easy() const { return handles->easy.get(); }
    };

    explicit Impl(Request given)
        : request(std::move(given)),
          clock(request.clock ? request.clock : std::make_shared<platform::SteadyClock>()),
          multi(global_init() ? make_multi() : nullptr),
          lowSpeed(request.limits.lowSpeedWindow) {}

    std::expected<Response, Error> run(Sink& sink, const std::stop_token& stop);
    std::expected<void, Error> perform(Hop& hop, const std::stop_token& stop);
    std::expected<void, Error> setUp(Hop& hop);
    bool headerBlockEnded(Hop& hop);
    std::size_t onBody(Hop& hop, std::string_view piece);
    std::optional<Error> limitPassed(TimePoint now);
    std::optional<Error> tooSlow(TimePoint now);
    milliseconds nextCheck(TimePoint now) const;
    std::optional<Error> unpause(Hop& hop, TimePoint now);
    TimePoint readClock() const { return clock->now(); }

    const Request request;
    const std::shared_ptr<const platform::Clock> clock;  // measures every limit but `connect`
    // Made at construction, so that resume() and a stop can always wake the loop; shared with the
    // thread that lets a stopped hop go (handles.hpp), which may outlive the transfer.
    const std::shared_ptr<CURLM> multi;
    std::atomic<bool> resumeAsked{false};

    // Used by the thread in run() only.
    Sink* sink = nullptr;
    TimePoint started;
    TimePoint lastData;          // headers or body
    std::uint64_t received = 0;  // body bytes taken by the sink
    bool paused = false;         // the sink answered Take::full
    TimePoint pausedSince;
    platform::Clock::Duration pausedFor{0};  // every pause that has ended, together
    LowSpeedWindow lowSpeed;                 // on the time outside the pauses
};

std::expected<Response, Error> Transfer::Impl::run(Sink& target, const std::stop_token& stop) {
    if (!multi) {
        return std::unexpected(Error{Error::Kind::setup, "cannot make an HTTPS transfer"});
    }
    sink = &target;
    started = readClock();
    lastData = started;
    // Wakes the loop below at once when a stop is asked for.
    std::stop_callback wake(stop, [this] { curl_multi_wakeup(multi.get()); });
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
        Hop hop;
        hop.owner = this;
        hop.url = url;
        if (auto done = perform(hop, stop); !done) {
            return std::unexpected(std::move(done.error()));
        }
        if (!hop.follow) {
            return std::move(*hop.response);
        }
        if (redirects == kMaxRedirects) {
            return std::unexpected(
                Error{Error::Kind::redirects,
                      "more than " + std::to_string(kMaxRedirects) + " redirects"});
        }
        url = std::move(*hop.follow);
    }
}

std::expected<void, Error> Transfer::Impl::setUp(Hop& hop) {
    hop.handles = std::make_unique<Handles>();
    Handles& handles = *hop.handles;
    handles.easy.reset(curl_easy_init());
    auto requestHeaders = listOf(request.headers);
    auto resolveList = listOf(request.resolve);
    if (!handles.easy || !requestHeaders || !resolveList) {
        return std::unexpected(Error{Error::Kind::setup, "cannot make an HTTPS request"});
    }
    handles.headers = std::move(*requestHeaders);
    handles.resolve = std::move(*resolveList);
    CURL* e = handles.easy.get();
    if (auto trusted = configure_trust(e); !trusted) {
        return std::unexpected(Error{Error::Kind::setup, trusted.error()});
    }
    const auto headerCallback =
        +[](char* data, std::size_t size, std::size_t count, void* context) -> std::size_t {
        auto* hop = static_cast<Hop*>(context);
        const std::size_t length = size * count;
        Impl* self = hop->owner;
        self->lastData = self->readClock();
        // Status lines and the blank lines that end blocks count too: a server that sends
        // interim responses without end is stopped here as well.
        hop->headerBytes += length;
        if (hop->headerBytes > kMaxHeaderBytes) {
            hop->error =
                Error{Error::Kind::transport, "the response's headers are larger than " +
                                                  std::to_string(kMaxHeaderBytes) + " bytes"};
            return 0;
        }
        const std::string_view line(data, length);
        if (line.starts_with("HTTP/")) {
            hop->headers.clear();
            hop->location.clear();
            return length;
        }
        if (trimmed(line).empty()) {
            return self->headerBlockEnded(*hop) ? length : 0;
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string name(trimmed(line.substr(0, colon)));
            std::string value(trimmed(line.substr(colon + 1)));
            if (iequals(name, "location")) {
                hop->location = value;
            }
            hop->headers.emplace_back(std::move(name), std::move(value));
        }
        return length;
    };
    const auto bodyCallback =
        +[](char* data, std::size_t size, std::size_t count, void* context) -> std::size_t {
        auto* hop = static_cast<Hop*>(context);
        return hop->owner->onBody(*hop, std::string_view(data, size * count));
    };
    curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Fewer, larger pieces for a large body: less work per byte on both sides of the sink.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A proxy named by https_proxy and its kin (libcurl reads them) answers its CONNECT first;
    // only the origin's response is ours to judge. A refused CONNECT fails in perform().
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The connect limit is held by perform(): libcurl gets its longest one (24 days; its 0 would
    // mean 300 s), since past a limit of its own it waits for a name lookup that does not answer.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::numeric_limits<int>::max()));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, handles.errorText);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, handles.headers.get());
    curl_easy_setopt(e, CURLOPT_RESOLVE, handles.resolve.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, headerCallback);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, bodyCallback);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    // No cookie engine is switched on and libcurl keeps no response cache: nothing of one
    // transfer reaches the next.
    return {};
}

std::expected<void, Error> Transfer::Impl::perform(Hop& hop, const std::stop_token& stop) {
    if (auto ready = setUp(hop); !ready) {
        return ready;
    }
    CURL* easy = hop.easy();
    if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
        return std::unexpected(Error{Error::Kind::setup, "cannot start an HTTPS request"});
    }
    // Lets the handles go on every way out. A hop that ends before libcurl is done with it (a
    // stop, a time limit) may be in a name lookup: its handles are then let go on a thread of
    // their own, so that neither a stop nor the connect limit waits for the lookup.
    struct Added {
        const std::shared_ptr<CURLM>& multi;
        Hop& hop;
        bool finished = false;
        ~Added() { let_go(multi, std::move(hop.handles), finished); }
    } added{multi, hop};

    const milliseconds tick = request.stopWhen ? milliseconds(100) : milliseconds(1000);
    ConnectLimit connect(request.limits.connect);
    std::optional<CURLcode> result;
    for (;;) {
        if (paused && resumeAsked.exchange(false)) {
            if (auto failed = unpause(hop, readClock())) {
                return std::unexpected(std::move(*failed));
            }
        }
        // Judged before libcurl runs, so that the hop ends here even in a name lookup.
        if (const auto left = connect.left(easy); left && *left <= milliseconds(0)) {
            return std::unexpected(
                Error{Error::Kind::timedOut, "no connection within " + seconds(connect.limit)});
        }
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            return std::unexpected(Error{Error::Kind::setup, "the HTTPS transfer failed"});
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
                result = message->data.result;
            }
        }
        if (result) {
            added.finished = true;
            break;
        }
        if (stop.stop_requested() || (request.stopWhen && request.stopWhen())) {
            return std::unexpected(Error{Error::Kind::cancelled, "cancelled"});
        }
        const TimePoint now = readClock();
        if (auto passed = limitPassed(now)) {
            return std::unexpected(std::move(*passed));
        }
        const milliseconds wait =
            std::clamp(std::min(nextCheck(now), connect.left(easy).value_or(milliseconds::max())),
                       milliseconds(1), tick);
        curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }

    if (hop.follow) {
        return {};
    }
    if (hop.error) {
        return std::unexpected(std::move(*hop.error));
    }
    if (*result != CURLE_OK) {
        long proxyStatus = 0;
        if (curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxyStatus) == CURLE_OK &&
            proxyStatus != 0 && (proxyStatus < 200 || proxyStatus > 299)) {
            return std::unexpected(Error{Error::Kind::transport,
                                         "proxy refused: HTTP " + std::to_string(proxyStatus)});
        }
        std::string message = curl_easy_strerror(*result);
        if (hop.handles->errorText[0] != '\0') {
            message += ": ";
            message += hop.handles->errorText;
        }
        const auto kind =
            *result == CURLE_OPERATION_TIMEDOUT ? Error::Kind::timedOut : Error::Kind::transport;
        return std::unexpected(Error{kind, std::move(message)});
    }
    if (!hop.response) {
        return std::unexpected(Error{Error::Kind::transport, "no response"});
    }
    return {};
}

// The end of a header block: an interim response, a redirect to follow, or the final response.
bool Transfer::Impl::headerBlockEnded(Hop& hop) {
    long status = 0;
    curl_easy_getinfo(hop.easy(), CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) {
        return true;
    }
    if (isRedirect(status) && !hop.location.empty() && request.redirectHost) {
        Url target(curl_url());
        if (target && curl_url_set(target.get(), CURLUPART_URL, hop.url.c_str(), 0) == CURLUE_OK &&
            curl_url_set(target.get(), CURLUPART_URL, hop.location.c_str(), 0) == CURLUE_OK) {
            const auto scheme = urlPart(target.get(), CURLUPART_SCHEME);
            const auto host = urlPart(target.get(), CURLUPART_HOST);
            if (scheme != "https") {
                hop.error = Error{Error::Kind::redirects,
                                  "a redirect to a URL that is not https is not followed: " +
                                      urlPart(target.get(), CURLUPART_URL).value_or(hop.location)};
                return false;
            }
            if (host && request.redirectHost(*host)) {
                // Ends this hop here: the redirect's body is never read.
                hop.follow = urlPart(target.get(), CURLUPART_URL);
                if (hop.follow) {
                    return false;
                }
            }
        }
    }
    Response response;
    response.status = status;
    response.url = hop.url;
    response.headers = std::move(hop.headers);
    curl_off_t length = -1;
    if (curl_easy_getinfo(hop.easy(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
        response.contentLength = static_cast<std::uint64_t>(length);
    }
    const std::uint64_t most = request.limits.maxBodyBytes;
    if (most > 0 && response.contentLength && *response.contentLength > most) {
        hop.error = Error{Error::Kind::tooLarge,
                          "the response is larger than " + std::to_string(most) + " bytes"};
        return false;
    }
    if (!sink->response(response)) {
        hop.error = Error{Error::Kind::refused, "HTTP " + std::to_string(status)};
        return false;
    }
    hop.response = std::move(response);
    return true;
}

std::size_t Transfer::Impl::onBody(Hop& hop, std::string_view piece) {
    lastData = readClock();
    if (!hop.response) {
        return 0;  // never: every other response ends at its headers
    }
    // The windows that ended before this piece arrived are judged without it.
    if (auto slow = tooSlow(lastData)) {
        hop.error = std::move(*slow);
        return 0;
    }
    const std::uint64_t most = request.limits.maxBodyBytes;
    if (most > 0 && piece.size() > most - received) {
        hop.error = Error{Error::Kind::tooLarge,
                          "the response is larger than " + std::to_string(most) + " bytes"};
        return 0;
    }
    switch (sink->body(piece)) {
        case Sink::Take::all:
            received += piece.size();
            lowSpeed.add(piece.size());
            if (request.stopWhen && request.stopWhen()) {
                hop.error = Error{Error::Kind::cancelled, "cancelled"};
                return 0;
            }
            return piece.size();
        case Sink::Take::full:
            paused = true;
            pausedSince = lastData;
            return CURL_WRITEFUNC_PAUSE;
        case Sink::Take::stop:
            break;
    }
    hop.error = Error{Error::Kind::refused, "the receiver stopped the transfer"};
    return 0;
}

// The time limits, none of which but the overall one runs while the sink holds the transfer.
std::optional<Error> Transfer::Impl::limitPassed(TimePoint now) {
    const Limits& limits = request.limits;
    if (limits.overall.count() > 0 && now - started >= limits.overall) {
        return Error{Error::Kind::timedOut,
                     "took longer than " + seconds(limits.overall) + " in all"};
    }
    if (paused) {
        return std::nullopt;
    }
    if (limits.idle.count() > 0 && now - lastData >= limits.idle) {
        return Error{Error::Kind::timedOut, "no data for " + seconds(limits.idle)};
    }
    return tooSlow(now);
}

// The low-speed floor, judged in every window that has ended by `now` (outside a pause).
std::optional<Error> Transfer::Impl::tooSlow(TimePoint now) {
    const Limits& limits = request.limits;
    if (limits.lowSpeedBytesPerSecond == 0 || limits.lowSpeedWindow.count() <= 0) {
        return std::nullopt;
    }
    const double floor = static_cast<double>(limits.lowSpeedBytesPerSecond) *
                         static_cast<double>(limits.lowSpeedWindow.count()) / 1000.0;
    if (lowSpeed.moveTo(now - started - pausedFor, floor)) {
        return std::nullopt;
    }
    return Error{Error::Kind::timedOut, "slower than " +
                                            std::to_string(limits.lowSpeedBytesPerSecond) +
                                            " bytes/s over " + seconds(limits.lowSpeedWindow)};
}

// How long the loop may wait before a limit needs looking at again.
milliseconds Transfer::Impl::nextCheck(TimePoint now) const {
    const Limits& limits = request.limits;
    auto left = milliseconds::max();
    const auto until = [&](TimePoint when) {
        left = std::min(left, std::chrono::ceil<milliseconds>(when - now));
    };
    if (limits.overall.count() > 0) {
        until(started + limits.overall);
    }
    if (!paused && limits.idle.count() > 0) {
        until(lastData + limits.idle);
    }
    if (!paused && limits.lowSpeedBytesPerSecond > 0 && limits.lowSpeedWindow.count() > 0) {
        until(started + pausedFor + lowSpeed.nextSlot());
    }
    return left;
}

std::optional<Error> Transfer::Impl::unpause(Hop& hop, TimePoint now) {
    // The pause was ours: the stretch without data starts again after it, and the low-speed
    // windows go on from where they stood when it began.
    paused = false;
    pausedFor += now - pausedSince;
    lastData = now;
    // Delivers what libcurl held at once, and so may pause again. When the sink stops that
    // delivery (or the body proves too long), libcurl drops those bytes and would read on past
    // them: the transfer ends here instead.
    const CURLcode code = curl_easy_pause(hop.easy(), CURLPAUSE_CONT);
    if (code == CURLE_OK) {
        return std::nullopt;
    }
    if (hop.error) {
        return std::move(*hop.error);
    }
    return Error{Error::Kind::transport, curl_easy_strerror(code)};
}

Transfer::Transfer(Request request) : impl_(std::make_unique<Impl>(std::move(request))) {}

Transfer::~Transfer() = default;

std::expected<Response, Error> Transfer::run(Sink& sink, std::stop_token stop) {
    return impl_->run(sink, stop);
}

void Transfer::resume() {
    impl_->resumeAsked.store(true);
    if (impl_->multi) {
        curl_multi_wakeup(impl_->multi.get());
    }
}

std::expected<Fetched, Error> fetch(Request request, std::stop_token stop) {
    struct Memory : Sink {
        std::string text;
        bool response(const Response& response) override {
            return response.status >= 200 && response.status <= 299;
        }
        Take body(std::string_view piece) override {
            text.append(piece);
            return Take::all;
        }
    } memory;
    Transfer transfer(std::move(request));
    auto response = transfer.run(memory, std::move(stop));
    if (!response) {
        return std::unexpected(std::move(response.error()));
    }
    return Fetched{std::move(*response), std::move(memory.text)};
}

}  // namespace zuq::https
