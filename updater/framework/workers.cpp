/*
 * Each started thread stays in a map under its number, even after its body returns, until join or
 * joinAll collects it.
 */
#include "updater/framework/workers.hpp"

#include <pthread.h>

#include <system_error>

namespace zuq::update_framework {

std::expected<std::uint64_t, std::string> Workers::start(
    std::function<void(std::uint64_t)> body) {
    // A failed start uses up its number too: if 0 fails, the next is 1.
    const std::uint64_t id = next_++;
    try {
        threads_.emplace(id, std::thread([id, body = std::move(body)] {
                             pthread_setname_np(pthread_self(), "zuq-update");
                             body(id);
                         }));
    } catch (const std::system_error& error) {
        return std::unexpected(std::string("cannot start a worker thread: ") + error.what());
    }
    return id;
}

void Workers::join(std::uint64_t id) {
    const auto it = threads_.find(id);
    // An id already joined is ignored.
    if (it != threads_.end()) {
        it->second.join();
        threads_.erase(it);
    }
}

void Workers::joinAll() {
    for (auto& [id, thread] : threads_) {
        thread.join();
    }
    // Cleared only after the joins, since destroying a joinable std::thread terminates the
    // process.
    threads_.clear();
}

}  // namespace zuq::update_framework
