/*
 * Puts a process-wide atomic flag in front of thread creation: the ThreadShortage constructor sets
 * it, the destructor clears it, and pthread_create() reads it on each call. It is a flag and no
 * counter, so the first of two overlapping objects to die ends the shortage.
 */
#include "tests/support/thread_shortage.hpp"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace zuq::test {

namespace {

std::atomic<bool> short_of_threads{false};

using ThreadCreate = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

ThreadCreate next_create() {
    // RTLD_NEXT searches only the objects after this one, so the lookup cannot return the
    // pthread_create() below and recurse.
    static const auto next = reinterpret_cast<ThreadCreate>(dlsym(RTLD_NEXT, "pthread_create"));
    return next;
}

}  // namespace

ThreadShortage::ThreadShortage() {
    short_of_threads = true;
}

ThreadShortage::~ThreadShortage() {
    short_of_threads = false;
}

}  // namespace zuq::test

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) noexcept {
    if (zuq::test::short_of_threads.load()) {
        return EAGAIN;
    }
    const auto next = zuq::test::next_create();
    return next != nullptr ? next(thread, attributes, start, argument) : EAGAIN;
}
