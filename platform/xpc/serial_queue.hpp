#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace zuq::xpc {

// Runs posted tasks one at a time, in the order posted, on one named thread. The thread holds the
// queue until it ends, which it does on its own once `finish` has been called and everything
// posted before has run; no one waits for it, so finishing never blocks, also not on the queue's
// own thread. Exceptions thrown by a task are swallowed.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
  public:
    // Starts the thread; the reason when it cannot be started.
    static std::expected<std::shared_ptr<SerialQueue>, std::string> start(std::string name);

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> task);
    // Lets the thread end once the queue is empty; tasks posted after it has ended are dropped.
    void finish();
    // True when called from this queue's thread.
    bool on_queue() const;

  private:
    explicit SerialQueue(std::string name) : name_(std::move(name)) {}
    void run();

    const std::string name_;
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool finishing_ = false;
    std::thread::id thread_;
};

}  // namespace zuq::xpc
