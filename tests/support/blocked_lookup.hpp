#pragma once

// A name lookup that does not answer until the test lets it, for tests of what a stop or a time
// limit does while a lookup is under way, without a network or a resolver to misbehave.
//
// Linking blocked_lookup.cpp into a test program puts its getaddrinfo() in front of the C
// library's (the program's own definition comes first, before libcurl's and before a sanitizer's
// interceptor). A lookup of BlockedLookup::kHost waits while a BlockedLookup object holds it, and
// then fails with EAI_NONAME; every other name goes on to the next getaddrinfo() in line
// (dlsym(RTLD_NEXT)), so the rest of the program resolves as usual. Link it into a test program
// of its own: the interposition covers the whole program.
//
// It also puts a pthread_mutex_unlock() of its own in front of the C library's (or a sanitizer's),
// which does what the next one does and, on a thread that asked for it, lets the lookups go right
// after the unlock: for a test of what meets a lookup's end at the moment a thread gives up on it.

#include <chrono>
#include <cstddef>

namespace zuq::test {

class BlockedLookup {
  public:
    // A name under ".invalid": it never resolves anywhere, even if a lookup got through.
    static constexpr const char* kHost = "held-lookup.invalid";

    // Holds every lookup of kHost from now on. One object at a time.
    BlockedLookup();
    // Releases the lookups and waits until every one has returned, so that no resolver thread is
    // still inside a lookup when the test's objects go.
    ~BlockedLookup();
    BlockedLookup(const BlockedLookup&) = delete;
    BlockedLookup& operator=(const BlockedLookup&) = delete;

    // Lookups of kHost that have begun and not returned.
    std::size_t waiting() const;
    // Waits until at least `count` lookups of kHost are waiting; false when that did not happen
    // within `timeout`.
    bool wait_until_waiting(std::size_t count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Lets the waiting lookups, and those that begin later, fail at once.
    void release();
    // The calling thread's next pthread_mutex_unlock() releases the lookups once the mutex is
    // unlocked, then waits until every waiting lookup has returned and `settle` has passed, so
    // that the lookups' threads have done what follows, before it returns to its caller.
    void release_after_next_unlock(std::chrono::milliseconds settle);
};

}  // namespace zuq::test
