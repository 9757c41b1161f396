#pragma once

// Polls a condition until it holds or a generous deadline passes, for tests that wait on other
// threads or processes. Never a measure of speed: the deadline only stops a hung test.

#include <chrono>
#include <thread>

namespace zuq::test {

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (predicate()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace zuq::test
