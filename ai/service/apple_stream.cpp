/*
 * Keeps one replaceable text and a running flag behind one lock. A writer passes the whole text so
 * far to set(), which works whether or not the stream is running; begin() clears the previous
 * run's text.
 */
#include "ai/service/apple_stream.hpp"

namespace zuq::ai {

AppleStream& AppleStream::shared() {
    static AppleStream instance;
    return instance;
}

void AppleStream::begin() {
    std::lock_guard guard(lock);
    buffer.clear();
    running = true;
}

void AppleStream::end() {
    std::lock_guard guard(lock);
    running = false;
}

void AppleStream::set(std::string snapshot) {
    std::lock_guard guard(lock);
    buffer = std::move(snapshot);
}

std::string AppleStream::text() const {
    std::lock_guard guard(lock);
    return buffer;
}

bool AppleStream::active() const {
    std::lock_guard guard(lock);
    return running;
}

}  // namespace zuq::ai
