#pragma once

// The updater's own download of an appcast, apart from the software-update component's, through
// the one HTTPS client (platform/https): one GET with "User-Agent: ZUQ" and "Cache-Control:
// no-cache", no cookies and no cache. Redirects are followed to https locations only. A status
// from 200 to 299 gives the body (possibly empty); another status gives appcastUnavailable
// "HTTP <status>" without its body being read; a transport failure gives appcastUnavailable with
// the client's description of it.
//
// Time limits: the request as a whole gets `request` (60 s); connecting, and any stretch without
// data, get `session` (30 s). A body larger than kMaxAppcastBytes is a transport failure.
//
// Each fetch runs on a thread of its own ("zuq-appcast"), owned by the fetcher, which calls the
// completion there, exactly once; fetches run side by side. The destructor abandons the transfers
// still in flight (their completions get appcastUnavailable "cancelled") and joins the threads.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/url/url.hpp"
#include "updater/ZUQUpdaterError.hpp"

namespace zuq::updater {

class AppcastFetcher {
  public:
    using Result = std::expected<std::string, ZUQUpdaterError>;
    // Runs on the session thread: it must not touch state that belongs to another thread.
    using Completion = std::function<void(Result)>;

    struct Timeouts {
        std::chrono::milliseconds request{std::chrono::seconds(60)};
        std::chrono::milliseconds session{std::chrono::seconds(30)};
    };

    AppcastFetcher();
    explicit AppcastFetcher(Timeouts timeouts);
    ~AppcastFetcher();
    AppcastFetcher(const AppcastFetcher&) = delete;
    AppcastFetcher& operator=(const AppcastFetcher&) = delete;

    // Starts the download at once and returns. Call from one thread at a time.
    void fetch(const platform::URL& url, Completion completion);

  private:
    struct Session;
    std::unique_ptr<Session> session_;
};

}  // namespace zuq::updater
