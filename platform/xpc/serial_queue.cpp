#include "platform/xpc/serial_queue.hpp"

#include <pthread.h>

#include <system_error>

namespace zuq::xpc {

std::expected<std::shared_ptr<SerialQueue>, std::string> SerialQueue::start(std::string name) {
    std::shared_ptr<SerialQueue> queue(new SerialQueue(std::move(name)));
    try {
        // Detached on purpose: the thread ends by itself after `finish` and holds the queue until
        // then, so whoever lets go of the queue last never has to wait for it.
        std::thread thread([queue] { queue->run(); });
        {
            std::lock_guard lock(queue->mutex_);
            queue->thread_ = thread.get_id();
        }
        thread.detach();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("no thread for the queue: ") + e.what());
    }
    return queue;
}

void SerialQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (finishing_ && thread_ == std::thread::id()) {
            return;
        }
        tasks_.push_back(std::move(task));
    }
    ready_.notify_one();
}

void SerialQueue::finish() {
    {
        std::lock_guard lock(mutex_);
        finishing_ = true;
    }
    ready_.notify_all();
}

bool SerialQueue::on_queue() const {
    std::lock_guard lock(mutex_);
    return thread_ == std::this_thread::get_id();
}

void SerialQueue::run() {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [&] { return finishing_ || !tasks_.empty(); });
        if (tasks_.empty()) {
            thread_ = std::thread::id();
            return;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
        }
        task = nullptr;  // release what the task captured outside the lock
        lock.lock();
    }
}

}  // namespace zuq::xpc
