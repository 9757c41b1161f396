#include "updater/AppcastFetcher.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/https/trust.hpp"
#include "updater/framework/appcast.hpp"

namespace zuq::updater {

namespace {

constexpr long kMaxRedirects = 10;

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

ZUQUpdaterError unavailable(std::string text) {
    return ZUQUpdaterError::appcastUnavailable(std::move(text));
}

struct Job {
    std::string url;
    AppcastFetcher::Completion completion;
    // Set up on the session thread; the list must outlive the handle's transfer.
    std::unique_ptr<CURL, EasyDeleter> easy;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    std::string body;
    bool tooLarge = false;
    char message[CURL_ERROR_SIZE] = {};

    void complete(AppcastFetcher::Result result) {
        auto done = std::move(completion);
        done(std::move(result));
    }
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* context) {
    auto* job = static_cast<Job*>(context);
    const std::size_t bytes = size * count;
    if (job->body.size() + bytes > update_framework::kMaxAppcastBytes) {
        job->tooLarge = true;
        return 0;
    }
    job->body.append(data, bytes);
    return bytes;
}

// Makes the job's handle; an error text when it cannot be made.
std::expected<void, std::string> prepare(Job& job, const AppcastFetcher::Timeouts& timeouts) {
    job.easy.reset(curl_easy_init());
    if (!job.easy) {
        return std::unexpected("cannot make an HTTP request");
    }
    CURL* e = job.easy.get();
    if (auto trusted = https::configure_trust(e); !trusted) {
        return std::unexpected(trusted.error());
    }
    curl_slist* headers = curl_slist_append(nullptr, "Cache-Control: no-cache");
    if (!headers) {
        return std::unexpected("cannot make an HTTP request");
    }
    job.headers.reset(headers);
    const long sessionSeconds =
        std::max<long>(1, static_cast<long>((timeouts.session.count() + 999) / 1000));
    curl_easy_setopt(e, CURLOPT_URL, job.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_USERAGENT, "ZUQ");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.request.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.session.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, sessionSeconds);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &job);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, job.message);
    // No cookie engine is ever switched on (no CURLOPT_COOKIEFILE or COOKIEJAR), and libcurl keeps
    // no response cache: nothing of one fetch reaches the next.
    return {};
}

AppcastFetcher::Result outcome(Job& job, CURLcode code) {
    if (code == CURLE_WRITE_ERROR && job.tooLarge) {
        return std::unexpected(unavailable("the appcast is larger than " +
                                           std::to_string(update_framework::kMaxAppcastBytes) +
                                           " bytes"));
    }
    if (code != CURLE_OK) {
        return std::unexpected(
            unavailable(job.message[0] ? std::string(job.message) : curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(job.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
        return std::unexpected(unavailable("HTTP " + std::to_string(status)));
    }
    return std::move(job.body);
}

}  // namespace

struct AppcastFetcher::Session {
    explicit Session(Timeouts timeouts) : timeouts(timeouts) {}

    ~Session() {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        if (multi) {
            curl_multi_wakeup(multi);
        }
        if (thread.joinable()) {
            thread.join();
        }
        if (multi) {
            curl_multi_cleanup(multi);
        }
    }

    // On the caller's thread.
    void add(std::unique_ptr<Job> job) {
        if (!multi) {
            if (auto initialised = https::global_init(); !initialised) {
                job->complete(std::unexpected(unavailable(initialised.error())));
                return;
            }
            multi = curl_multi_init();
            if (!multi) {
                job->complete(std::unexpected(unavailable("cannot make an HTTP session")));
                return;
            }
        }
        if (!thread.joinable()) {
            try {
                thread = std::thread([this] {
                    pthread_setname_np(pthread_self(), "zuq-appcast");
                    run();
                });
            } catch (const std::system_error& error) {
                job->complete(std::unexpected(
                    unavailable(std::string("cannot start the download thread: ") + error.what())));
                return;
            }
        }
        {
            std::lock_guard lock(mutex);
            incoming.push_back(std::move(job));
        }
        curl_multi_wakeup(multi);
    }

    // The session thread: every transfer of the fetcher, side by side, until the fetcher goes.
    void run() {
        std::map<CURL*, std::unique_ptr<Job>> active;
        for (;;) {
            std::vector<std::unique_ptr<Job>> fresh;
            bool stop = false;
            {
                std::lock_guard lock(mutex);
                fresh.swap(incoming);
                stop = stopping;
            }
            if (stop) {
                for (auto& [easy, job] : active) {
                    curl_multi_remove_handle(multi, easy);
                    job->complete(std::unexpected(unavailable("cancelled")));
                }
                for (auto& job : fresh) {
                    job->complete(std::unexpected(unavailable("cancelled")));
                }
                return;
            }
            for (auto& job : fresh) {
                if (auto prepared = prepare(*job, timeouts); !prepared) {
                    job->complete(std::unexpected(unavailable(prepared.error())));
                    continue;
                }
                if (curl_multi_add_handle(multi, job->easy.get()) != CURLM_OK) {
                    job->complete(std::unexpected(unavailable("cannot start an HTTP request")));
                    continue;
                }
                CURL* easy = job->easy.get();
                active.emplace(easy, std::move(job));
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) {
                    continue;
                }
                const auto it = active.find(message->easy_handle);
                if (it == active.end()) {
                    continue;
                }
                const CURLcode code = message->data.result;
                curl_multi_remove_handle(multi, it->first);
                std::unique_ptr<Job> job = std::move(it->second);
                active.erase(it);
                job->complete(outcome(*job, code));
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }

    const Timeouts timeouts;
    CURLM* multi = nullptr;  // made by the first fetch; its wakeup may be called from any thread
    std::thread thread;
    std::mutex mutex;  // guards incoming and stopping
    std::vector<std::unique_ptr<Job>> incoming;
    bool stopping = false;
};

AppcastFetcher::AppcastFetcher() : AppcastFetcher(Timeouts{}) {}

AppcastFetcher::AppcastFetcher(Timeouts timeouts) : session_(std::make_unique<Session>(timeouts)) {}

AppcastFetcher::~AppcastFetcher() = default;

void AppcastFetcher::fetch(const platform::URL& url, Completion completion) {
    auto job = std::make_unique<Job>();
    job->url = url.absoluteString();
    job->completion = std::move(completion);
    session_->add(std::move(job));
}

}  // namespace zuq::updater
