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
#include "platform/xpc/socket.hpp"

namespace zuq::xpc {

namespace {

// How long the listener rests when the process or the system is out of descriptors or memory,
// instead of trying to accept again at once.
constexpr auto accept_pause = std::chrono::milliseconds(100);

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
bool take_instance_lock(const base::Fd& lock, const ServiceFolder& folder,
                        const std::string& socket) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            return true;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            return false;
        }
        if (connect_in(folder.fd, socket) || std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

bool out_of_resources(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

Listener::Listener(std::string service_name) : name_(std::move(service_name)) {}

void Listener::claim() {
    if (listening_) {
        return;
    }
    auto folder = service_folder();
    if (!folder) {
        std::exit(1);
    }
    folder_ = std::move(*folder);
    lock_ = base::Fd(::openat(folder_->fd.get(), lock_name(name_).c_str(),
                              O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock_) {
        std::exit(1);
    }
    if (!take_instance_lock(lock_, *folder_, socket_name(name_))) {
        std::exit(0);
    }
    auto listening = listen_in(folder_->fd, socket_name(name_));
    if (!listening) {
        std::exit(1);
    }
    listening_ = std::move(*listening);
}

void Listener::resume() {
    claim();
    base::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    const int wake_fd = wake.get();
    const auto idle = idle_time();
    const uid_t uid = ::getuid();

    // Connections live here until their link ends; only this thread adds or drops them.
    std::list<std::shared_ptr<Connection>> connections;
    auto idle_since = std::chrono::steady_clock::now();
    for (;;) {
        connections.remove_if(
            [](const std::shared_ptr<Connection>& c) { return c->core_->ended(); });
        const auto now = std::chrono::steady_clock::now();
        if (!connections.empty() || BackgroundWork::count() > 0) {
            idle_since = now;
        } else if (now - idle_since >= idle) {
            break;
        }
        pollfd fds[2] = {{listening_.get(), POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (::poll(fds, 2, 1000) < 0 && errno != EINTR) {
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof(count));
        }
        if (!(fds[0].revents & POLLIN)) {
            continue;
        }
        base::Fd accepted(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!accepted) {
            if (out_of_resources(errno)) {
                // The connection waits in the backlog until a descriptor is free again.
                std::this_thread::sleep_for(accept_pause);
            }
            continue;
        }
        auto peer = peer_of(accepted.get());
        if (!peer || peer->uid != uid) {
            continue;  // another user's process: closed without a word
        }
        try {
            auto connection = std::shared_ptr<Connection>(new Connection(nullptr));
            std::weak_ptr<Connection> weak = connection;
            connection->core_ = std::make_shared<Core>(
                Core::Side::service, name_, std::filesystem::path{}, std::move(accepted),
                [this, weak] {
                    // The connection may have been dropped since its link ended.
                    auto c = weak.lock();
                    if (!c) {
                        return;
                    }
                    if (delegate_ == nullptr || !delegate_->shouldAcceptNewConnection(*this, *c)) {
                        c->invalidate();
                    }
                },
                [wake_fd] {
                    const std::uint64_t one = 1;
                    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof(one));
                });
            if (connection->core_->start()) {
                connections.push_back(std::move(connection));
            }
            // Otherwise the connection is dropped here, which closes its link.
        } catch (const std::exception&) {
            // Out of memory for this connection: it is closed, the others are served on.
        }
    }
    // Idle: no connection is left and no background work runs. Stop taking new ones first, so a
    // client arriving now starts a fresh instance once this one has let go of the lock; a client
    // whose link ends here unanswered sends its calls again to that instance.
    ::unlinkat(folder_->fd.get(), socket_name(name_).c_str(), 0);
    listening_.reset();
    connections.clear();
    std::exit(0);
}

}  // namespace zuq::xpc
