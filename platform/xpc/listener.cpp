#include "platform/xpc/listener.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <thread>

#include "platform/xpc/background_work.hpp"
#include "platform/xpc/core.hpp"
#include "platform/xpc/paths.hpp"
#include "platform/xpc/socket.hpp"

namespace zuq::xpc {

namespace {

std::chrono::seconds idle_time() {
    if (const char* text = std::getenv("ZUQ_XPC_IDLE_SECONDS")) {
        char* end = nullptr;
        const long n = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && n > 0) {
            return std::chrono::seconds(n);
        }
    }
    return std::chrono::seconds(60);
}

// Takes the instance lock. A copy that finds it held while the socket answers leaves: the service
// already runs. The lock can also be held for a moment by an instance that is ending after its idle
// time, so the socket is asked again for up to five seconds before giving up.
bool take_instance_lock(const Fd& lock, const std::filesystem::path& socket) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (connect_to(socket) || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

Listener::Listener(std::string service_name) : name_(std::move(service_name)) {}

void Listener::resume() {
    auto folder = service_folder();
    if (!folder) {
        std::exit(1);
    }
    const auto socket = socket_path(*folder, name_);
    Fd lock(
        ::open(lock_path(*folder, name_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) {
        std::exit(1);
    }
    if (!take_instance_lock(lock, socket)) {
        std::exit(0);
    }
    auto listening = listen_on(socket);
    if (!listening) {
        std::exit(1);
    }
    Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int wake_fd = wake.get();
    const auto idle = idle_time();
    const uid_t uid = ::getuid();

    // Connections live here until their link ends; only this thread adds or destroys them.
    std::list<std::unique_ptr<Connection>> connections;
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
        connections.remove_if(
            [](const std::unique_ptr<Connection>& c) { return c->core_->ended(); });
        const auto now = std::chrono::steady_clock::now();
        if (!connections.empty() || BackgroundWork::count() > 0) {
            idle_since = now;
        } else if (now - idle_since >= idle) {
            break;
        }
        pollfd fds[2] = {{listening->get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof(count));
        }
        if (fds[0].revents & POLLIN) {
            Fd accepted(::accept4(listening->get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!accepted) {
                continue;
            }
            auto peer = peer_of(accepted.get());
            if (!peer || peer->uid != uid) {
                continue;  // another user's process: closed without a word
            }
            auto connection = std::unique_ptr<Connection>(new Connection(nullptr));
            Connection* raw = connection.get();
            raw->core_ = std::make_shared<Core>(
                Core::Side::service, name_, std::filesystem::path{}, std::move(accepted),
                [this, raw] {
                    if (delegate_ == nullptr ||
                        !delegate_->shouldAcceptNewConnection(*this, *raw)) {
                        raw->invalidate();
                    }
                },
                [wake_fd] {
                    const std::uint64_t one = 1;
                    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
                });
            raw->core_->start();
            connections.push_back(std::move(connection));
        }
    }
    // Idle: no connection is left and no background work runs. Stop taking new ones first, so a
    // client arriving now starts a fresh instance once this one has let go of the lock.
    ::unlink(socket.c_str());
    listening->reset();
    connections.clear();
    std::exit(0);
}

}  // namespace zuq::xpc
