#pragma once

// Named notifications delivered to observers on a main queue. Observers listen to a name from any
// sender; a post from any thread reaches every observer of that name as a task on the queue, in
// the order the observers were added. An observer removed before its delivery runs is not called.
//
// An observer that must not keep its target alive captures it weakly (std::weak_ptr) and does
// nothing once the target is gone; the centre itself keeps only the observer function.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/main_queue/main_queue.hpp"

namespace zuq::platform {

struct Notification {
    std::string name;
    const void* sender = nullptr;  // identity only; may be gone by the time of delivery
};

class NotificationCenter {
  public:
    using Observer = std::function<void(const Notification&)>;
    using Token = std::uint64_t;

    // `queue` must outlive the centre and every delivery posted to it.
    explicit NotificationCenter(MainQueue& queue);
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // The process's own centre, delivering on MainQueue::shared(); never destroyed.
    static NotificationCenter& shared();

    // Thread-safe. The token removes the observer again.
    Token addObserver(std::string name, Observer observer);
    // Thread-safe; an unknown token is ignored. Removed on the queue's thread, the observer is
    // never called afterwards.
    void removeObserver(Token token);
    // Thread-safe; delivery happens later, on the queue.
    void post(std::string name, const void* sender = nullptr);

    MainQueue& queue() const { return queue_; }

  private:
    struct Registry;

    MainQueue& queue_;
    std::shared_ptr<Registry> registry_;  // shared with deliveries still on the queue
};

}  // namespace zuq::platform
