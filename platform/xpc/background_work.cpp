/*
 * Counts live BackgroundWork objects in one process-wide atomic, so threads can create and destroy
 * them concurrently.
 */
#include "platform/xpc/background_work.hpp"

#include <atomic>

namespace zuq::xpc {

namespace {
std::atomic<long> tokens{0};
}

BackgroundWork::BackgroundWork() {
    tokens.fetch_add(1);
}
BackgroundWork::~BackgroundWork() {
    tokens.fetch_sub(1);
}
long BackgroundWork::count() {
    return tokens.load();
}

}  // namespace zuq::xpc
