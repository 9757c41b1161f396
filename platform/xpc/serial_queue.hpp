#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zuq::xpc {

// Runs posted tasks one at a time, in the order posted, on one named thread that it owns. The
// destructor runs whatever is still queued, then joins the thread; it must not run on that thread
// (see `on_queue`). Exceptions thrown by a task are swallowed.
class SerialQueue {
  public:
    explicit SerialQueue(std::string name);
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> task);
    // True when called from this queue's thread.
    bool on_queue() const { return std::this_thread::get_id() == thread_.get_id(); }

  private:
    void run();

    std::string name_;
    std::mutex mutex_;  // guards tasks_ and stopping_
    std::condition_variable ready_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace zuq::xpc
