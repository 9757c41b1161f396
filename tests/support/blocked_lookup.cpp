#include "tests/support/blocked_lookup.hpp"

#include <dlfcn.h>
#include <netdb.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace zuq::test {

namespace {

// Shared by every thread that looks a name up; lives as long as the program.
struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    std::size_t waiting = 0;
};

State& state() {
    static State* const shared = new State;  // never destroyed: a lookup may outlive main()
    return *shared;
}

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo next_getaddrinfo() {
    static const auto next = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next;
}

using MutexUnlock = int (*)(pthread_mutex_t*);

// Looked up without a guard variable of its own: the first unlock may come before main().
MutexUnlock next_unlock() {
    static std::atomic<MutexUnlock> next{nullptr};
    MutexUnlock found = next.load(std::memory_order_acquire);
    if (found == nullptr) {
        found = reinterpret_cast<MutexUnlock>(dlsym(RTLD_NEXT, "pthread_mutex_unlock"));
        next.store(found, std::memory_order_release);
    }
    return found;
}

// How long the thread's next unlock holds it after releasing the lookups; 0: it does not.
thread_local std::chrono::milliseconds settle_after_unlock{0};

}  // namespace

BlockedLookup::BlockedLookup() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.held = true;
}

BlockedLookup::~BlockedLookup() {
    release();
    State& s = state();
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.waiting == 0; });
}

std::size_t BlockedLookup::waiting() const {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.waiting;
}

bool BlockedLookup::wait_until_waiting(std::size_t count, std::chrono::milliseconds timeout) const {
    State& s = state();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, timeout, [&] { return s.waiting >= count; });
}

void BlockedLookup::release() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.held = false;
    s.changed.notify_all();
}

void BlockedLookup::release_after_next_unlock(std::chrono::milliseconds settle) {
    settle_after_unlock = std::max(settle, std::chrono::milliseconds(1));
}

namespace {

void release_and_settle(std::chrono::milliseconds settle) {
    State& s = state();
    {
        std::unique_lock lock(s.mutex);
        s.held = false;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return s.waiting == 0; });
    }
    std::this_thread::sleep_for(settle);
}

}  // namespace

}  // namespace zuq::test

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) noexcept {
    const int result = zuq::test::next_unlock()(mutex);
    if (zuq::test::settle_after_unlock.count() > 0) {
        // Cleared first: the release takes and leaves a mutex of its own.
        zuq::test::release_and_settle(std::exchange(zuq::test::settle_after_unlock, {}));
    }
    return result;
}

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) noexcept {
    using zuq::test::BlockedLookup;
    if (node != nullptr && std::strcmp(node, BlockedLookup::kHost) == 0) {
        auto& s = zuq::test::state();
        std::unique_lock lock(s.mutex);
        ++s.waiting;
        s.changed.notify_all();
        s.changed.wait(lock, [&] { return !s.held; });
        --s.waiting;
        s.changed.notify_all();
        return EAI_NONAME;
    }
    const auto next = zuq::test::next_getaddrinfo();
    return next != nullptr ? next(node, service, hints, result) : EAI_SYSTEM;
}
