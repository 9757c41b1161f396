/*
 * Downloads appcasts in the background, one thread per fetch. The URL text goes to the Session,
 * whose add starts a worker that runs download, hands the result to the completion and then marks
 * itself done. The workers share one stop source, one set of limits and a list guarded by a mutex.
 * Finished threads are joined by the next add or, at the latest, by the destructor.
 */
#include "updater/AppcastFetcher.hpp"

#include <pthread.h>

#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "platform/https/client.hpp"
#include "updater/framework/appcast.hpp"

namespace zuq::updater {

namespace {

ZUQUpdaterError unavailable(std::string text) {
    return ZUQUpdaterError::appcastUnavailable(std::move(text));
}

AppcastFetcher::Result download(const std::string& url, const AppcastFetcher::Timeouts& timeouts,
                                std::stop_token stop) {
    https::Request request;
    request.url = url;
    request.headers = {"User-Agent: ZUQ", "Cache-Control: no-cache"};
    request.redirectHost = [](std::string_view) { return true; };  // https is enough
    request.limits.connect = timeouts.session;
    request.limits.idle = timeouts.session;
    request.limits.overall = timeouts.request;
    request.limits.maxBodyBytes = update_framework::kMaxAppcastBytes;
    auto fetched = https::fetch(std::move(request), std::move(stop));
    if (fetched) {
        return std::move(fetched->body);
    }
    if (fetched.error().kind == https::Error::Kind::tooLarge) {
        return std::unexpected(unavailable("the appcast is larger than " +
                                           std::to_string(update_framework::kMaxAppcastBytes) +
                                           " bytes"));
    }
    return std::unexpected(unavailable(std::move(fetched.error().message)));
}

}  // namespace

struct AppcastFetcher::Session {
    struct Worker {
        std::thread thread;
        bool done = false;  // guarded by `mutex`
    };

    explicit Session(Timeouts timeouts) : timeouts(timeouts) {}

    // The stop is requested first, so that the transfers are told to end before anything waits for
    // them. The joins happen without the mutex, because a worker locks it last to set done and
    // would otherwise deadlock. Swapping a std::list keeps its nodes in place, so the workers'
    // references stay valid.
    ~Session() {
        stop.request_stop();
        std::list<Worker> all;
        {
            std::lock_guard lock(mutex);
            all.swap(workers);
        }
        for (Worker& worker : all) {
            worker.thread.join();
        }
    }

    // On the caller's thread.
    void add(std::string url, Completion completion) {
        std::list<Worker> ended;
        std::optional<std::string> failed;
        {
            std::lock_guard lock(mutex);
            // The threads of fetches that have ended are joined below, so that they do not pile up.
            for (auto it = workers.begin(); it != workers.end();) {
                // The successor is taken first because splice moves the node, and the iterator
                // with it, into the other list.
                auto next = std::next(it);
                if (it->done) {
                    ended.splice(ended.end(), workers, it);
                }
                it = next;
            }
            Worker& worker = workers.emplace_back();
            // The mutex is held while the thread starts, so the worker cannot set done before its
            // handle is stored. The completion is copied, not moved, since the failure path below
            // still needs it.
            try {
                worker.thread =
                    std::thread([this, &worker, url = std::move(url), completion]() mutable {
                        pthread_setname_np(pthread_self(), "zuq-appcast");
                        Result result = download(url, timeouts, stop.get_token());
                        completion(std::move(result));
                        std::lock_guard lock(mutex);
                        worker.done = true;
                    });
            } catch (const std::system_error& error) {
                // An entry without a running thread must not stay, since joining it would throw.
                workers.pop_back();
                failed = std::string("cannot start the download thread: ") + error.what();
            }
        }
        // In this case the completion runs on the caller's thread, after the mutex has been
        // released.
        if (failed) {
            completion(std::unexpected(unavailable(std::move(*failed))));
        }
        for (Worker& old : ended) {
            old.thread.join();  // it has ended: returns at once
        }
    }

    const Timeouts timeouts;
    std::stop_source stop;  // asked by the destructor: every transfer in flight ends
    std::mutex mutex;       // guards `workers` and their `done`
    std::list<Worker> workers;
};

AppcastFetcher::AppcastFetcher() : AppcastFetcher(Timeouts{}) {}

AppcastFetcher::AppcastFetcher(Timeouts timeouts) : session_(std::make_unique<Session>(timeouts)) {}

// Defined here, where Session is complete, because unique_ptr needs the full type to delete it.
AppcastFetcher::~AppcastFetcher() = default;

void AppcastFetcher::fetch(const platform::URL& url, Completion completion) {
    session_->add(url.absoluteString(), std::move(completion));
}

}  // namespace zuq::updater
