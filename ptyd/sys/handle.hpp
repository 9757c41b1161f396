#pragma once

// PtyHandle: a second descriptor of a session's terminal master,
// read by the session's reader thread and written by input operations, without a lock.
// Move-only RAII owner of the duplicate descriptor (close-on-exec, numbered 3 or above) and the
// child's process id; releasing it closes the descriptor, independently of the Pty.
// Sessions share it through std::shared_ptr<PtyHandle>.

#include <sys/types.h>

#include "base/fd.hpp"

namespace zuq_sys::pty {

class PtyHandle {
public:
    // Takes ownership of `fd`.
    PtyHandle(int fd, pid_t pid) noexcept : fd_(fd), pid_(pid) {}
    PtyHandle(PtyHandle&&) noexcept = default;
    PtyHandle& operator=(PtyHandle&&) noexcept = default;
    PtyHandle(const PtyHandle&) = delete;
    PtyHandle& operator=(const PtyHandle&) = delete;
    ~PtyHandle() = default;

    int fd() const noexcept { return fd_.get(); }
    pid_t pid() const noexcept { return pid_; }

private:
    zuq::base::Fd fd_;
    pid_t pid_ = 0;
};

}  // namespace zuq_sys::pty
