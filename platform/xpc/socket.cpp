#include "platform/xpc/socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace zuq::xpc {

namespace {

bool fill(sockaddr_un& addr, const std::filesystem::path& path) {
    addr = {};
    addr.sun_family = AF_UNIX;
    const std::string& s = path.native();
    if (s.size() >= sizeof(addr.sun_path)) {
        return false;
    }
    std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
    return true;
}

}  // namespace

std::expected<Fd, int> connect_to(const std::filesystem::path& path) {
    sockaddr_un addr;
    if (!fill(addr, path)) {
        return std::unexpected(ENAMETOOLONG);
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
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

std::expected<Fd, std::string> listen_on(const std::filesystem::path& path) {
    sockaddr_un addr;
    if (!fill(addr, path)) {
        return std::unexpected(path.string() + ": path too long");
    }
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::unexpected(std::string("socket: ") + std::strerror(errno));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(path.string() + ": " + std::strerror(errno));
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0) {
        return std::unexpected(path.string() + ": " + std::strerror(errno));
    }
    return fd;
}

std::expected<Peer, int> peer_of(int fd) {
    ucred cred{};
    socklen_t len = sizeof(cred);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        return std::unexpected(errno);
    }
    return Peer{cred.pid, cred.uid};
}

}  // namespace zuq::xpc
