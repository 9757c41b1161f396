/*
 * Delivers named notifications through the main queue. post() only queues a task; when that task
 * runs, it collects the observers registered for the name and calls them one by one, in the order
 * they were added, on the thread running the queue. An observer added after post() but before
 * delivery is therefore called as well. The mutex guards the registry but is not held during the
 * calls.
 */
#include "platform/notification_center/notification_center.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace zuq::platform {

// Shared between the centre and its queued deliveries, so a delivery can still use it after the
// centre is gone.
struct NotificationCenter::Registry {
    struct Entry {
        std::string name;
        std::shared_ptr<const Observer> observer;
    };

    std::mutex mutex;                // guards the two fields below
    std::map<Token, Entry> entries;  // tokens grow, so the map keeps the order of addition
    Token nextToken = 1;

    // Returns a shared owner, not a reference, so an observer that removes itself stays alive
    // until its call returns.
    std::shared_ptr<const Observer> find(Token token) {
        std::lock_guard lock(mutex);
        const auto it = entries.find(token);
        return it == entries.end() ? nullptr : it->second.observer;
    }
};

NotificationCenter::NotificationCenter(MainQueue& queue)
    : queue_(queue), registry_(std::make_shared<Registry>()) {}

NotificationCenter& NotificationCenter::shared() {
    static NotificationCenter* centre = new NotificationCenter(MainQueue::shared());
    return *centre;
}

NotificationCenter::Token NotificationCenter::addObserver(std::string name, Observer observer) {
    std::lock_guard lock(registry_->mutex);
    // Counts up from 1 and is not reset, so removing an observer does not free its token for
    // another.
    const Token token = registry_->nextToken++;
    registry_->entries.emplace(
        token,
        Registry::Entry{std::move(name), std::make_shared<const Observer>(std::move(observer))});
    return token;
}

void NotificationCenter::removeObserver(Token token) {
    std::shared_ptr<const Observer> removed;  // released after the lock: it may own anything
    std::lock_guard lock(registry_->mutex);
    const auto it = registry_->entries.find(token);
    if (it != registry_->entries.end()) {
        removed = std::move(it->second.observer);
        registry_->entries.erase(it);
    }
}

void NotificationCenter::post(std::string name, const void* sender) {
    // Captures the registry rather than the centre, whose lifetime the queued task does not
    // extend.
    queue_.post([registry = registry_, notification = Notification{std::move(name), sender}] {
        // Only tokens are gathered under the lock, so observers may add or remove others while
        // being called. One added during delivery is not in this list and waits for the next
        // notification.
        std::vector<Token> tokens;
        {
            std::lock_guard lock(registry->mutex);
            for (const auto& [token, entry] : registry->entries) {
                if (entry.name == notification.name) {
                    tokens.push_back(token);
                }
            }
        }
        // Looked up again one by one, so that an observer removed by an earlier one is skipped.
        for (const Token token : tokens) {
            // With tokens 1, 2 and 5, if the first observer removes 2, the lookup gives null for
            // it and 5 is still called.
            if (const auto observer = registry->find(token)) {
                (*observer)(notification);
            }
        }
    });
}

}  // namespace zuq::platform
