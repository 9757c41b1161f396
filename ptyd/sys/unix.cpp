/*
 * Claims the daemon's place at a socket path in two steps, each of which first prepares the
 * socket's folder. try_lock_socket takes the lock beside the socket; bind_private then replaces a
 * dead socket file with a listening one. bind_private does not take or check the lock itself, and
 * its lookup, probe and unlink are separate steps, so the caller must hold Locked across the call
 * to keep a second daemon out.
 */
#include "ptyd/sys/unix.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ptyd/sys/error.hpp"
#include "ptyd/sys/paths.hpp"

namespace zuq_sys::unix {
namespace {

// The first steps of both operations: the socket's parent folder, created with its parents
// (0777 before the mask) and set to 0700. Returns the folder.
std::expected<std::string, std::error_code> prepare_folder(const std::string& socket_path) {
    auto folder = paths::parent(socket_path);
    // "/" has no parent and stops here. A bare "ptyd.sock" yields "", which create_dir_all
    // accepts, so the chmod below reports the error instead.
    if (!folder) {
        return std::unexpected(make_error_code(SysErrc::NoParentDirectory));
    }
    if (auto ec = paths::create_dir_all(*folder, 0777)) {
        return std::unexpected(ec);
    }
    // Needed even after create_dir_all, which leaves an existing folder's mode alone. It also
    // covers the time between bind and the socket's own chmod, when the socket's mode still
    // depends on the mask.
    if (::chmod(folder->c_str(), 0700) != 0) {
        return std::unexpected(last_os_error());
    }
    return *folder;
}

std::expected<sockaddr_un, std::error_code> address_of(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.find('\0') != std::string::npos) {
        return std::unexpected(make_error_code(SysErrc::NulInPath));
    }
    // ">=" keeps one byte for the terminating NUL, already zero in addr: with a 108-byte sun_path,
    // 107 bytes pass and 108 are refused.
    if (path.size() >= sizeof addr.sun_path) {
        return std::unexpected(make_error_code(SysErrc::AddressTooLong));
    }
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
}

// Only Stale lets bind_private unlink the file; Unknown is treated like Answered, so an unclear
// result never removes a socket in use.
enum class Probe { Answered, Stale, Unknown };

// Connects a throw-away socket to the path.
Probe probe(const std::string& path) {
    zuq::base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return Probe::Unknown;
    }
    auto addr = address_of(path);
    if (!addr) {
        return Probe::Unknown;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
        return Probe::Answered;
    }
    // ECONNREFUSED means the file exists but nobody listens on it.
    if (errno == ENOENT || errno == ECONNREFUSED) {
        return Probe::Stale;
    }
    return Probe::Unknown;
}

}  // namespace

// Inode numbers can be reused after an unlink, so the change time helps tell a new file from its
// predecessor.
std::expected<SocketId, std::error_code> SocketId::of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return std::unexpected(last_os_error());
    }
    return SocketId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::int64_t>(st.st_ctim.tv_sec),
                    static_cast<std::int64_t>(st.st_ctim.tv_nsec)};
}

std::expected<std::string, std::string> socket_path(std::string_view name) {
    auto dir = paths::app_support_dir();
    if (!dir) {
        return std::unexpected(std::move(dir.error()));
    }
    return paths::join(paths::join(*dir, "run"), name);
}

LockOutcome try_lock_socket(const std::string& socket_path) {
    auto folder = prepare_folder(socket_path);
    if (!folder) {
        return LockFailed{folder.error()};
    }
    const std::string lock_path = paths::join(*folder, "ptyd.lock");
    int raw;
    do {
        // Without O_CLOEXEC a spawned shell would inherit the descriptor and keep the flock after
        // the daemon exits.
        raw = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
        return LockFailed{last_os_error()};
    }
    zuq::base::Fd fd(raw);
    int r;
    do {
        r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r == 0) {
        return Locked{std::move(fd)};
    }
    // The file's mere existence means nothing: the kernel drops the flock when its last descriptor
    // closes, even after a crash.
    if (errno == EWOULDBLOCK) {
        return LockHeld{};
    }
    return LockFailed{last_os_error()};
}

BindOutcome bind_private(const std::string& socket_path) {
    // 1.
    if (auto folder = prepare_folder(socket_path); !folder) {
        return Failed{folder.error()};
    }
    // 2. What is at the path now.
    struct stat st {};
    if (::lstat(socket_path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            return Failed{last_os_error()};
        }
    } else if (!S_ISSOCK(st.st_mode)) {
        return Failed{make_error_code(SysErrc::NotASocket)};
    } else {
        switch (probe(socket_path)) {
            case Probe::Answered:
            case Probe::Unknown:
                return AlreadyRunning{};
            case Probe::Stale:
                // bind fails with EADDRINUSE while any file is at the path.
                if (::unlink(socket_path.c_str()) != 0) {
                    return Failed{last_os_error()};
                }
                break;
        }
    }
    // 3.
    zuq::base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return Failed{last_os_error()};
    }
    // 4.
    auto addr = address_of(socket_path);
    if (!addr) {
        return Failed{addr.error()};
    }
    // 5. A backlog of -1 is the system's maximum (somaxconn).
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
        return Failed{last_os_error()};
    }
    // Before this succeeds, a connect is refused and another daemon's probe would read the new
    // socket as Stale.
    if (::listen(fd.get(), -1) != 0) {
        return Failed{last_os_error()};
    }
    // 6.
    if (::chmod(socket_path.c_str(), 0600) != 0) {
        return Failed{last_os_error()};
    }
    // 7.
    auto id = SocketId::of(socket_path);
    // Read after the chmod, which changes ctime; an identity taken earlier would not match the
    // file.
    if (!id) {
        return Failed{id.error()};
    }
    return Bound{std::move(fd), *id};
}

}  // namespace zuq_sys::unix
