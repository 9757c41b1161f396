#pragma once

// Fd: the owner of one file descriptor, which it closes when it dies. Move-only; -1 is "none".
// Whoever creates the descriptor makes it close-on-exec at creation (O_CLOEXEC, SOCK_CLOEXEC,
// F_DUPFD_CLOEXEC); Fd only owns it. Not thread-safe: one owner uses it at a time.

#include <utility>

namespace zuq::base {

class Fd {
  public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other.fd_, -1));
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing; the caller owns the result.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
    // Closes the current descriptor (if any, and unless it is `fd` itself) and takes `fd`.
    void reset(int fd = -1) noexcept;

  private:
    int fd_ = -1;
};

}  // namespace zuq::base
