#pragma once

// A process that can start no more threads, for tests of what a component does then.
//
// Linking thread_shortage.cpp into a test program puts its pthread_create() in front of the C
// library's (and a sanitizer's): while a ThreadShortage object lives, every thread creation fails
// with EAGAIN, as it does when the process has run out of threads; otherwise it goes on to the next
// pthread_create() in line. Link it into a test program of its own: the interposition covers the
// whole program.

namespace zuq::test {

class ThreadShortage {
  public:
    ThreadShortage();
    ~ThreadShortage();
    ThreadShortage(const ThreadShortage&) = delete;
    ThreadShortage& operator=(const ThreadShortage&) = delete;
};

}  // namespace zuq::test
