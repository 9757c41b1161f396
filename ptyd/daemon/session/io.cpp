#include "ptyd/daemon/session/io.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "ptyd/sys/error.hpp"

namespace zuq_ptyd::session::io {
namespace {

// How long a write that waits for room in the terminal sleeps before it looks again whether its
// session is still there.
constexpr int ROOM_RECHECK_MS = 100;

// Whether the session is still in the table with this terminal.
bool still_open(Sessions& sessions, const zuq_proto::PtySessionId& id,
                const zuq_sys::pty::PtyHandle& handle) {
    std::lock_guard lock(sessions.mutex);
    const auto it = sessions.entries.find(id);
    return it != sessions.entries.end() && it->second.handle.get() == &handle;
}

// Writes all of `bytes` to the session's (non-blocking) terminal. A terminal whose input is full
// is waited for as long as the session lives: the wait ends with NotFound once the session has
// left the table, and with EIO once its output has ended (nobody holds the terminal's other
// side any more). Only the calling connection waits; no lock is held meanwhile.
std::expected<void, SessionError> write_all(Sessions& sessions, const zuq_proto::PtySessionId& id,
                                            const zuq_sys::pty::PtyHandle& handle,
                                            std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t want = std::min<std::size_t>(bytes.size(), INT_MAX);
        const ssize_t n = ::write(handle.fd(), bytes.data(), want);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return std::unexpected(SessionError::Io{make_error_code(zuq_sys::SysErrc::WriteZero)});
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN) {
            return std::unexpected(SessionError::Io{zuq_sys::last_os_error()});
        }
        pollfd room{handle.fd(), POLLOUT, 0};
        const int ready = ::poll(&room, 1, ROOM_RECHECK_MS);
        if (ready < 0 && errno != EINTR) {
            return std::unexpected(SessionError::Io{zuq_sys::last_os_error()});
        }
        if (ready > 0 && (room.revents & POLLOUT) == 0 && (room.revents & (POLLHUP | POLLERR)) != 0) {
            return std::unexpected(SessionError::Io{zuq_sys::os_error(EIO)});
        }
        if (!still_open(sessions, id, handle)) {
            return std::unexpected(SessionError::NotFound{});
        }
    }
    return {};
}

}  // namespace

std::expected<std::shared_ptr<zuq_sys::pty::PtyHandle>, SessionError> handle(
    Sessions& sessions, const zuq_proto::PtySessionId& id) {
    std::lock_guard lock(sessions.mutex);
    const auto it = sessions.entries.find(id);
    if (it == sessions.entries.end()) {
        return std::unexpected(SessionError::NotFound{});
    }
    return it->second.handle;
}

std::expected<void, SessionError> reply(Sessions& sessions, const zuq_proto::PtySessionId& id,
                                        std::string_view bytes) {
    auto found = handle(sessions, id);
    if (!found) {
        return std::unexpected(std::move(found.error()));
    }
    return write_all(sessions, id, **found, bytes);
}

std::expected<void, SessionError> place_input(Sessions& sessions, const zuq_proto::PtySessionId& id,
                                              std::string_view text) {
    return reply(sessions, id, text);
}

void remove(Sessions& sessions, const zuq_proto::PtySessionId& id) {
    std::lock_guard lock(sessions.mutex);
    // Erasing drops the entry, and with it the table's references, before the lock is released.
    sessions.entries.erase(id);
}

}  // namespace zuq_ptyd::session::io
