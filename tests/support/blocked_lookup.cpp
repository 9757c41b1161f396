#include "tests/support/blocked_lookup.hpp"

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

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

}  // namespace zuq::test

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
