#pragma once

// The main queue: tasks that must run on the host's main thread. The host's main thread runs it
// (run() or runUntil()); any thread may post to it. Tasks run one at a time in the order posted;
// timers run once their clock says they are due, after the tasks already waiting.
//
// A task runs with no lock held, so it may post, cancel timers and even run nested runUntil()
// loops. A task that throws ends the run() or runUntil() that ran it.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/main_queue/clock.hpp"

namespace zuq::platform {

class MainQueue {
  public:
    using Task = std::function<void()>;
    using TimerId = std::uint64_t;

    // Timers are measured on `clock` (the steady clock when none is given).
    explicit MainQueue(std::shared_ptr<const Clock> clock = nullptr);
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // The process's own main queue, on the steady clock; made on first use, never destroyed.
    static MainQueue& shared();

    // Thread-safe.
    void post(Task task);
    // Runs `task` once `delay` has passed on the queue's clock. Thread-safe.
    TimerId postAfter(Clock::Duration delay, Task task);
    // Drops a timer that has not run yet; an unknown or spent id is ignored. Thread-safe.
    void cancel(TimerId id);

    // Runs tasks on the calling thread until stop() is called. The calling thread becomes the
    // queue's thread.
    void run();
    // Asks run() to return after the task it is running; thread-safe.
    void stop();
    // Runs tasks on the calling thread until `done()` holds (checked before each task and after
    // it) or `timeout` of real time has passed; returns the last value of `done()`.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
    // Runs what is ready now (due timers included) without waiting; returns how many tasks ran.
    std::size_t runPending();

    // True on the thread that runs (or last ran) the queue.
    bool isCurrent() const;
    const Clock& clock() const { return *clock_; }

  private:
    // Takes the next runnable task, waiting until `deadline` at most; empty when none came.
    Task next(std::chrono::steady_clock::time_point deadline, bool wait);
    void moveDueTimers();  // with mutex_ held

    std::shared_ptr<const Clock> clock_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable changed_;
    std::deque<Task> ready_;
    // Keyed by due time, then by id so that timers due together keep their order.
    std::map<std::pair<Clock::TimePoint, TimerId>, Task> timers_;
    std::map<TimerId, Clock::TimePoint> timerDue_;
    TimerId nextTimer_ = 1;
    bool stopping_ = false;
    std::thread::id owner_;
};

}  // namespace zuq::platform
