#pragma once

// The one HTTPS client under every download: one GET, its body delivered to a Sink, bounded in
// time and size, stoppable from another thread.
//
// - https only. Redirects (301, 302, 303, 307, 308 with a Location) are followed by us, one hop at
//   a time, as soon as the redirect's status line and headers have arrived: its body is never
//   read. A hop is followed only to an https URL whose host the request's `redirectHost` accepts.
//   A redirect to another scheme fails (Error::redirects) without contact; one to a host that is
//   not accepted, or any redirect when there is no `redirectHost`, is not contacted either and is
//   handed to the sink as the final response. At most kMaxRedirects hops.
// - Limits (Limits): connecting; the longest stretch without data; a low-speed floor averaged over
//   a sliding window; the whole request, redirects included; the body's size. A response's
//   headers may take 256 KiB at most. Time during which the sink holds the transfer paused (it
//   answered Take::full) counts towards none but the overall one. The request's clock measures
//   every time limit but `connect`, which the steady clock measures.
// - Trust: the system's CA bundle plus ZUQ_CA_FILE (trust.hpp).
// - Proxies: the one that https_proxy, HTTPS_PROXY, all_proxy or ALL_PROXY names, unless no_proxy
//   or NO_PROXY names the host (libcurl reads them at each hop). Through an HTTP CONNECT proxy the
//   transfer is the same end to end, TLS included; only the origin's response is judged. A proxy
//   that refuses the tunnel fails the transfer (Error::transport, "proxy refused: HTTP 407").
// - A stop, and the connect limit, never wait for a name lookup to end: the handles of a hop that
//   ends during one are let go on a thread of their own, which waits for the lookup (handles.hpp).
//
// One Transfer serves one request; run() blocks the calling thread until the transfer ends.
// Thread safety: run() once, on one thread; resume() and the stop token from any thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/main_queue/clock.hpp"

namespace zuq::https {

inline constexpr int kMaxRedirects = 10;

struct Limits {
    // Longest wait for a connection (each hop): name lookup, a proxy's tunnel and TLS included;
    // 0: none.
    std::chrono::milliseconds connect{std::chrono::seconds(30)};
    // Longest stretch without a byte of headers or body; 0: none.
    std::chrono::milliseconds idle{0};
    // Fails when fewer than `lowSpeedBytesPerSecond` × `lowSpeedWindow` bytes arrive within a
    // window of that length. The window slides on in steps of a 60th of its length, the first one
    // beginning with the transfer, so that silence fails within one window and one step wherever
    // it begins. 0 bytes: no floor.
    std::uint64_t lowSpeedBytesPerSecond = 0;
    std::chrono::milliseconds lowSpeedWindow{std::chrono::seconds(60)};
    // The whole request, from run() to the body's end; 0: none.
    std::chrono::milliseconds overall{0};
    // The largest body accepted (a larger Content-Length fails at once); 0: none.
    std::uint64_t maxBodyBytes = 0;
};

struct Request {
    std::string url;
    std::vector<std::string> headers;  // "Name: value", sent on every hop
    // Which hosts a redirect may lead to (exact host name, no port); empty: none.
    std::function<bool(std::string_view host)> redirectHost;
    Limits limits;
    // Names to resolve without asking the system, as libcurl takes them: "HOST:PORT:ADDRESS".
    std::vector<std::string> resolve;
    // Asked at least every 100 ms and after every piece of body: true stops the transfer like
    // the stop token. For callers whose cancellation is a flag that nobody can wait on.
    std::function<bool()> stopWhen;
    // Measures the time limits (all but `connect`); null: the steady clock. A clock that moves
    // only when told to is looked at on the transfer's own wake-ups (activity, resume(), a stop,
    // and at least every second), not when it moves.
    std::shared_ptr<const platform::Clock> clock = nullptr;
};

// The final response (after the redirects that were followed).
struct Response {
    long status = 0;
    std::string url;  // the URL that answered
    // Every header of the final response as received, names as sent.
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::uint64_t> contentLength;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Error {
    enum class Kind {
        setup,      // the transfer could not be made (libcurl, ZUQ_CA_FILE)
        transport,  // connection, TLS, name resolution, cut connection
        timedOut,   // one of the time limits (the message says which)
        tooLarge,   // past maxBodyBytes
        redirects,  // more than kMaxRedirects hops, or a redirect to a scheme other than https
        refused,    // the sink refused the response or stopped the body
        cancelled,  // the stop token or stopWhen
    };
    Kind kind;
    std::string message;
};

// Receives the final response and its body, on the thread that runs the transfer.
class Sink {
  public:
    enum class Take {
        all,   // the piece is taken
        full,  // nothing taken: the transfer pauses until Transfer::resume()
        stop,  // the transfer ends with Error::refused
    };

    virtual ~Sink() = default;
    // The final response's head, before any of its body. False refuses it: its body is not read
    // and the transfer ends with Error::refused.
    virtual bool response(const Response& response) = 0;
    // The next piece of the body. After Take::full the same bytes (and perhaps more) come again
    // once the transfer has been resumed.
    virtual Take body(std::string_view piece) = 0;
};

class Transfer {
  public:
    explicit Transfer(Request request);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Performs the request; the final response, or why it failed. Once per object.
    std::expected<Response, Error> run(Sink& sink, std::stop_token stop = {});

    // The sink has room again after it answered Take::full. From any thread, at any time (also
    // before run() or after its end, when it does nothing); never waits.
    void resume();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The body in memory, for small documents: a status outside 200-299 is refused before its body
// is read (Error::refused, message "HTTP <status>").
struct Fetched {
    Response response;
    std::string body;
};
std::expected<Fetched, Error> fetch(Request request, std::stop_token stop = {});

}  // namespace zuq::https
