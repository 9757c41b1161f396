#pragma once

// The daemon's private socket and single-instance lock.
// (Compiled as ISO C++, so the `unix` macro of GNU modes is not defined; keep it that way.)
//
// Files, in the folder "run" of the data directory: "ptyd.sock" (listening socket, 0600),
// "ptyd.lock" (empty, flock'ed), the folder itself (0700, set on every start).
// Paths are byte strings. Every descriptor made here is close-on-exec.
//
// Linux has no per-socket SO_NOSIGPIPE: writers must send with MSG_NOSIGNAL (kSendFlags) and the
// daemon ignores SIGPIPE from its start.

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/fd.hpp"

namespace zuq_sys::unix {

// Flags for send(2) on the daemon's sockets: no SIGPIPE when the peer has gone.
inline constexpr int kSendFlags = MSG_NOSIGNAL;

// The identity of the socket file (not following a final symbolic link).
struct SocketId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t ctime = 0;
    std::int64_t ctime_nsec = 0;

    static std::expected<SocketId, std::error_code> of(const std::string& path);
    friend bool operator==(const SocketId&, const SocketId&) = default;
};

// paths::app_support_dir() joined with "run" and `name`; that operation's error text unchanged.
// Nothing on disk is created or examined.
std::expected<std::string, std::string> socket_path(std::string_view name);

// try_lock_socket outcomes.
struct Locked {
    zuq::base::Fd fd;  // the locked "ptyd.lock"; keep it open for the process's life
};
struct LockHeld {};  // another process holds the lock
struct LockFailed {
    std::error_code error;
};
using LockOutcome = std::variant<Locked, LockHeld, LockFailed>;

// Prepares the socket's folder, then opens "ptyd.lock" beside the socket (created 0666 before the
// mask, not truncated, close-on-exec, EINTR retried) and takes an exclusive non-blocking flock.
LockOutcome try_lock_socket(const std::string& socket_path);

// bind_private outcomes.
struct Bound {
    zuq::base::Fd fd;        // the listening socket
    SocketId id;  // of the new socket file
};
struct AlreadyRunning {};
struct Failed {
    std::error_code error;
};
using BindOutcome = std::variant<Bound, AlreadyRunning, Failed>;

// Prepares the folder, probes or removes an existing socket file, binds a close-on-exec stream
// socket at the path, listens with the system's maximum backlog and sets the file's mode to 0600.
// A path must be shorter than sockaddr_un::sun_path (108 bytes on Linux) and free of NUL bytes.
BindOutcome bind_private(const std::string& socket_path);

// Errors with their own texts (SysErrc in ptyd/sys/error.hpp):
//   SysErrc::NoParentDirectory "ソケットの親ディレクトリがありません" (invalid input)
//   SysErrc::NotASocket        "ソケット以外のファイルが同じ場所にあります" (already exists)
//   SysErrc::AddressTooLong, SysErrc::NulInPath (invalid input)

}  // namespace zuq_sys::unix
