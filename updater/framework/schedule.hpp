#pragma once

// One timer of the updater on the main queue: the next scheduled check, or the reset of the cycle.
// Setting it again replaces the pending one. The task must itself check that its owner still
// exists (a due timer may already be on its way to run when it is cancelled), and call fired()
// first.
//
// Threads: every member is called on the main queue's thread.

#include <functional>
#include <optional>

#include "platform/main_queue/main_queue.hpp"

namespace zuq::update_framework {

class Schedule {
  public:
    // `queue` must outlive the object.
    explicit Schedule(platform::MainQueue& queue) : queue_(queue) {}
    Schedule(const Schedule&) = delete;
    Schedule& operator=(const Schedule&) = delete;
    ~Schedule() { cancel(); }

    // Runs `task` after `delay` on the queue's clock, in place of anything pending.
    void set(platform::Clock::Duration delay, std::function<void()> task) {
        cancel();
        timer_ = queue_.postAfter(delay, std::move(task));
    }
    // Drops what is pending.
    void cancel() {
        if (timer_) {
            queue_.cancel(*timer_);
            timer_.reset();
        }
    }
    // Called by the task when it runs: nothing is pending any more.
    void fired() { timer_.reset(); }
    bool pending() const { return timer_.has_value(); }

  private:
    platform::MainQueue& queue_;
    std::optional<platform::MainQueue::TimerId> timer_;
};

}  // namespace zuq::update_framework
