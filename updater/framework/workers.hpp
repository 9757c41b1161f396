#pragma once

// The updater's worker threads: each job runs on a thread of its own named "zuq-update" and hands
// its result back as a task on the main queue, where the thread is joined. The owner joins every
// thread still running when it goes (after cancelling their jobs).
//
// Threads: every member is called on the main queue's thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "platform/main_queue/main_queue.hpp"

namespace zuq::update_framework {

class Workers {
  public:
    // `queue` must outlive the object.
    explicit Workers(platform::MainQueue& queue) : queue_(queue) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { joinAll(); }

    // Runs `work` on a new thread, then `done` with its result on the queue, unless `alive`
    // has expired by then. Fails when no thread can be started; nothing runs then.
    template <class Result, class Owner>
    std::expected<void, std::string> run(std::weak_ptr<Owner> alive,
                                         std::function<Result()> work,
                                         std::function<void(Owner&, Result)> done);

    // Waits for every thread still running.
    void joinAll();

  private:
    std::expected<std::uint64_t, std::string> start(std::function<void(std::uint64_t)> body);
    void join(std::uint64_t id);

    platform::MainQueue& queue_;
    std::map<std::uint64_t, std::thread> threads_;
    std::uint64_t next_ = 0;
};

template <class Result, class Owner>
std::expected<void, std::string> Workers::run(std::weak_ptr<Owner> alive,
                                              std::function<Result()> work,
                                              std::function<void(Owner&, Result)> done) {
    platform::MainQueue* queue = &queue_;
    auto started = start([queue, alive = std::move(alive), work = std::move(work),
                          done = std::move(done)](std::uint64_t id) mutable {
        Result result = work();
        queue->post([alive = std::move(alive), id, done = std::move(done),
                     result = std::move(result)]() mutable {
            const auto owner = alive.lock();
            if (!owner) {
                return;
            }
            owner->workers.join(id);
            done(*owner, std::move(result));
        });
    });
    if (!started) {
        return std::unexpected(started.error());
    }
    return {};
}

}  // namespace zuq::update_framework
