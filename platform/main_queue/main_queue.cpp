/*
 * Keeps posted tasks in a first-in, first-out line and timers in a map sorted by due time. run(),
 * runUntil() and runPending() all draw from next(), which moves due timers behind the waiting
 * tasks and hands out one task at a time. The loops call that task after next() has released the
 * mutex, so a task can call back into the queue. Posting, adding a timer and stopping change the
 * state under the mutex and then wake the waiting thread.
 */
#include "platform/main_queue/main_queue.hpp"

#include <algorithm>

namespace zuq::platform {

namespace {

using RealClock = std::chrono::steady_clock;

// A wait is never longer than this, so that far deadlines (or a manual clock's far timers) do not
// hand huge values to the condition variable.
constexpr auto kLongestWait = std::chrono::hours(1);

}  // namespace

MainQueue::MainQueue(std::shared_ptr<const Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<SteadyClock>()) {}

MainQueue& MainQueue::shared() {
    static MainQueue* queue = new MainQueue();  // never destroyed: posts may come at exit
    return *queue;
}

void MainQueue::post(Task task) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(task));
    }
    changed_.notify_all();
}

MainQueue::TimerId MainQueue::postAfter(Clock::Duration delay, Task task) {
    const auto due = clock_->now() + std::max(delay, Clock::Duration::zero());
    TimerId id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextTimer_++;
        // The two maps must change together under the lock: timerDue_ gives the due time that
        // completes the key in timers_.
        timers_.emplace(std::pair(due, id), std::move(task));
        timerDue_.emplace(id, due);
    }
    changed_.notify_all();
    return id;
}

void MainQueue::cancel(TimerId id) {
    Task dropped;  // destroyed after the lock is released: its captures may post again
    std::lock_guard lock(mutex_);
    const auto due = timerDue_.find(id);
    if (due == timerDue_.end()) {
        return;
    }
    // Found without a check, because an id in timerDue_ has its entry in timers_ for as long as
    // the lock is held.
    const auto timer = timers_.find(std::pair(due->second, id));
    dropped = std::move(timer->second);
    timers_.erase(timer);
    timerDue_.erase(due);
}

void MainQueue::moveDueTimers() {
    const auto now = clock_->now();
    while (!timers_.empty() && timers_.begin()->first.first <= now) {
        auto node = timers_.extract(timers_.begin());
        timerDue_.erase(node.key().second);
        ready_.push_back(std::move(node.mapped()));
    }
}

MainQueue::Task MainQueue::next(RealClock::time_point deadline, bool honourStop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // Tested before the ready tasks, so a stop leaves the tasks still waiting for a later run.
        if (honourStop && stopping_) {
            return {};
        }
        moveDueTimers();
        if (!ready_.empty()) {
            Task task = std::move(ready_.front());
            ready_.pop_front();
            return task;
        }
        const auto realNow = RealClock::now();
        // Tested after the ready tasks, so a deadline already past still yields a waiting task but
        // never blocks.
        if (realNow >= deadline) {
            return {};
        }
        auto wake = std::min(deadline, realNow + kLongestWait);
        if (!timers_.empty()) {
            // The remaining time is measured on the queue's clock but waited in real time: a timer
            // 20 minutes away waits 20 minutes, one 3 hours away wakes after an hour and the loop
            // looks again.
            const auto untilDue = timers_.begin()->first.first - clock_->now();
            wake = std::min(wake, realNow + std::max(untilDue, Clock::Duration::zero()));
        }
        changed_.wait_until(lock, wake);
    }
}

void MainQueue::run() {
    {
        std::lock_guard lock(mutex_);
        owner_ = std::this_thread::get_id();
    }
    for (;;) {
        Task task = next(RealClock::time_point::max(), true);
        // Empty means either a stop or an empty task posted to wake the queue; only the first ends
        // the loop.
        if (!task) {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                // Cleared on the way out so that run() can be called again. A stop() made before
                // run() makes that run return at once.
                stopping_ = false;
                return;
            }
            continue;
        }
        task();
    }
}

void MainQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(mutex_);
        owner_ = std::this_thread::get_id();
    }
    const auto deadline = RealClock::now() + timeout;
    while (!done()) {
        // A stop() is not honoured here, so one that arrives during a nested loop stays set for
        // the enclosing run().
        Task task = next(deadline, false);
        if (!task) {
            return done();
        }
        task();
    }
    return true;
}

std::size_t MainQueue::runPending() {
    {
        std::lock_guard lock(mutex_);
        owner_ = std::this_thread::get_id();
    }
    std::size_t ran = 0;
    // The earliest possible deadline makes next() return empty instead of waiting. Tasks posted by
    // the tasks run here are taken in the same call.
    while (Task task = next(RealClock::time_point::min(), false)) {
        task();
        ++ran;
    }
    return ran;
}

bool MainQueue::isCurrent() const {
    std::lock_guard lock(mutex_);
    return owner_ == std::this_thread::get_id();
}

}  // namespace zuq::platform
