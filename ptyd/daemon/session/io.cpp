#include "ptyd/daemon/session/io.hpp"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>

#include "ptyd/sys/error.hpp"

namespace zuq_ptyd::session::io {
namespace {

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const std::size_t want = std::min<std::size_t>(bytes.size(), INT_MAX);
        const ssize_t n = ::write(fd, bytes.data(), want);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return std::unexpected(zuq_sys::last_os_error());
        }
        if (n == 0) {
            return std::unexpected(make_error_code(zuq_sys::SysErrc::WriteZero));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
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
    if (auto written = write_all((*found)->fd(), bytes); !written) {
        return std::unexpected(SessionError::Io{written.error()});
    }
    return {};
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
