#include "base/fd.hpp"

#include <unistd.h>

namespace zuq::base {

void Fd::reset(int fd) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0 && old != fd) {
        // close(2) releases the descriptor even when it reports EINTR on Linux: never retry.
        ::close(old);
    }
}

}  // namespace zuq::base
