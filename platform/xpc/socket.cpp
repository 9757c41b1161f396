/*
 * Makes and connects Unix stream sockets whose addresses run through an open folder descriptor.
 * The path forms open the parent folder and pass its descriptor with the last path component to
 * the folder forms. That descriptor has to stay open only until connect or bind has resolved the
 * address. Connecting reports an errno value, listening a text.
 */
#include "platform/xpc/socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zuq::xpc {

namespace {

// The address of `name` in the folder open as `folder`, through the folder's descriptor.
bool fill(sockaddr_un& addr, const base::Fd& folder, std::string_view name) {
    addr = {};
    addr.sun_family = AF_UNIX;
    const std::string path =
        "/proc/self/fd/" + std::to_string(folder.get()) + "/" + std::string(name);
    // The terminating zero must fit too. With descriptor 5 the prefix "/proc/self/fd/5/" takes 16
    // bytes, which leaves 91 for the name.
    if (path.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

base::Fd open_parent(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    // A bare file name has an empty parent, which means the current directory.
    return base::Fd(
        ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

std::expected<base::Fd, int> connect_in(const base::Fd& folder, std::string_view name) {
    sockaddr_un addr;
    if (!fill(addr, folder, name)) {
        return std::unexpected(ENAMETOOLONG);
    }
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(errno);
    }
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        return std::unexpected(errno);
    }
    return fd;
}

std::expected<base::Fd, std::string> listen_in(const base::Fd& folder, std::string_view name) {
    const std::string shown(name);
    sockaddr_un addr;
    if (!fill(addr, folder, name)) {
        return std::unexpected(shown + ": name too long");
    }
    base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(std::string("socket: ") + std::strerror(errno));
    }
    // bind fails on a name that exists, even when no process listens there any more. A live
    // listener's file would be removed as well, so callers must first rule one out, as
    // Listener::claim does with its lock.
    if (::unlinkat(folder.get(), shown.c_str(), 0) != 0 && errno != ENOENT) {
        return std::unexpected(shown + ": " + std::strerror(errno));
    }
    // The mode is set before listen, so no client can connect while the file still has the mode
    // bind gave it.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::fchmodat(folder.get(), shown.c_str(), 0600, 0) != 0 || ::listen(fd.get(), 64) != 0) {
        return std::unexpected(shown + ": " + std::strerror(errno));
    }
    return fd;
}

std::expected<base::Fd, int> connect_to(const std::filesystem::path& path) {
    base::Fd folder = open_parent(path);
    if (!folder) {
        return std::unexpected(errno);
    }
    return connect_in(folder, path.filename().native());
}

std::expected<base::Fd, std::string> listen_on(const std::filesystem::path& path) {
    base::Fd folder = open_parent(path);
    if (!folder) {
        return std::unexpected(path.string() + ": " + std::strerror(errno));
    }
    return listen_in(folder, path.filename().native());
}

std::expected<Peer, int> peer_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The kernel fixes these credentials when the connection is made; later changes in the peer do
    // not show.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return std::unexpected(errno);
    }
    return Peer{cred.pid, cred.uid};
}

}  // namespace zuq::xpc
