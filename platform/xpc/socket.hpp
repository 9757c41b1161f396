#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "platform/xpc/fd.hpp"

namespace zuq::xpc {

// Connects a close-on-exec Unix stream socket to `path`; the error is the errno value.
std::expected<Fd, int> connect_to(const std::filesystem::path& path);

// Binds and listens on `path` (replacing a stale socket file), mode 0600, close-on-exec.
std::expected<Fd, std::string> listen_on(const std::filesystem::path& path);

struct Peer {
    pid_t pid = 0;
    uid_t uid = 0;
};
// The credentials the kernel recorded for the other end of a connected socket.
std::expected<Peer, int> peer_of(int fd);

}  // namespace zuq::xpc
