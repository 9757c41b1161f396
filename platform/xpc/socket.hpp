#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace zuq::xpc {

// Socket addresses hold at most 107 bytes of path. A socket `name` in a folder open as `folder` is
// reached as /proc/self/fd/N/NAME, which fits whatever the length of the folder's own path.

// Connects a close-on-exec Unix stream socket to the socket `name` in `folder`; the error is the
// errno value.
std::expected<base::Fd, int> connect_in(const base::Fd& folder, std::string_view name);
// Binds and listens on `name` in `folder` (replacing a stale socket file), mode 0600,
// close-on-exec.
std::expected<base::Fd, std::string> listen_in(const base::Fd& folder, std::string_view name);

// The same for a socket given by its path, of any length.
std::expected<base::Fd, int> connect_to(const std::filesystem::path& path);
std::expected<base::Fd, std::string> listen_on(const std::filesystem::path& path);

struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
};
// The credentials the kernel recorded for the other end of a connected socket.
std::expected<Peer, int> peer_of(int fd);

}  // namespace zuq::xpc
