#pragma once

// The time source of a MainQueue's timers: the steady clock in production, a clock that only moves
// when told to in tests (so that an hour-long interval is tested without waiting).

#include <chrono>
#include <mutex>

namespace zuq::platform {

class Clock {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    // Thread-safe.
    virtual TimePoint now() const = 0;
};

class SteadyClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
};

// Starts at the steady clock's epoch and moves only by advance(). Thread-safe. A queue on this
// clock runs the timers that advance() made due on its next run; advance it on the queue's own
// thread, between runs, or post an empty task after advancing from elsewhere to wake the queue.
class ManualClock final : public Clock {
  public:
    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void advance(Duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }

  private:
    mutable std::mutex mutex_;  // guards now_
    TimePoint now_{};
};

}  // namespace zuq::platform
