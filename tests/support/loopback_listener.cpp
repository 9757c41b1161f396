#include "tests/support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace zuq::test {

using base::Fd;

LoopbackListener::LoopbackListener(std::string name) : name_(std::move(name)) {
    auto fail = [](const char* what) {
        throw std::system_error(errno, std::generic_category(), what);
    };
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        fail("pipe2");
    }
    wake_read_ = Fd(pipe_fds[0]);
    wake_write_ = Fd(pipe_fds[1]);
    listen_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listen_) {
        fail("socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at 0, so the kernel picks a free one; getsockname() below tells which.
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        fail("bind");
    }
    if (::listen(listen_.get(), 128) != 0) {
        fail("listen");
    }
    socklen_t length = sizeof address;
    if (::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        fail("getsockname");
    }
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    stop();
}

void LoopbackListener::stop() {
    {
        // shutdown() does not block; under the lock, no descriptor here can have been closed and
        // its number reused.
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (const int fd : open_) {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    // The byte is never read, so the pipe stays readable and wakes every poll() on it, present or
    // later.
    const char byte = 'x';
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &byte, 1);
    if (acceptor_.joinable()) {
        acceptor_.join();
    }
    // The acceptor has ended: nothing adds to live_ any more.
    for (auto& c : live_) {
        if (c->thread.joinable()) {
            c->thread.join();
        }
    }
}

void LoopbackListener::start(Serve serve) {
    serve_ = std::move(serve);
    acceptor_ = std::thread([this] { accept_loop(); });
}

bool LoopbackListener::wait_stop(std::chrono::milliseconds timeout,
                                 std::initializer_list<int> fds) const {
    std::vector<pollfd> polled{{wake_read_.get(), POLLIN, 0}};
    for (const int fd : fds) {
        if (fd >= 0) {
            polled.push_back({fd, POLLIN, 0});
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stopping_) {
            return true;
        }
        int ms = -1;
        if (timeout.count() >= 0) {
            // Rounded up, so that 0.4 ms left polls for 1 ms instead of ending early. A signal, or
            // a wait cut to the cap below, just goes round again with the time that remains.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return false;
            }
            ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
        }
        const int r = ::poll(polled.data(), polled.size(), ms);
        if (r < 0 && errno != EINTR) {
            return stopping_;
        }
        if (r > 0 && polled[0].revents) {
            return true;
        }
        if (r > 0 && std::any_of(polled.begin() + 1, polled.end(),
                                 [](const pollfd& p) { return p.revents != 0; })) {
            return false;
        }
    }
}

void LoopbackListener::watch(int fd) {
    std::lock_guard lock(mutex_);
    if (stopping_) {
        ::shutdown(fd, SHUT_RDWR);  // the stop has passed: end it at once
    }
    open_.insert(fd);
}

// Must come before the descriptor is closed, or stop() could shut down an unrelated one that got
// the same number.
void LoopbackListener::forget(int fd) {
    std::lock_guard lock(mutex_);
    open_.erase(fd);
}

void LoopbackListener::accept_loop() {
    pthread_setname_np(pthread_self(), (name_ + "-accept").c_str());
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
    for (;;) {
        const int r = ::poll(fds, 2, -1);
        if (stopping_) {
            return;
        }
        if (r <= 0 || !(fds[0].revents & POLLIN)) {
            continue;
        }
        Fd socket(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!socket) {
            continue;
        }
        const int one = 1;
        ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::list<std::unique_ptr<Connection>> ended;
        {
            std::lock_guard lock(mutex_);
            // The stop may have come after the check above and already gone over open_; a socket
            // added now would miss its shutdown and could hold up the final join.
            if (stopping_) {
                return;
            }
            for (auto it = live_.begin(); it != live_.end();) {
                auto next = std::next(it);
                // A connection's thread sets this last, so joining the ones collected here waits
                // only for it to return. The joins come after the lock is released.
                if ((*it)->done) {
                    ended.splice(ended.end(), live_, it);
                }
                it = next;
            }
            auto c = std::make_unique<Connection>();
            const std::size_t number = ++connections_;
            open_.insert(socket.get());
            c->socket = std::move(socket);
            Connection& ref = *c;
            live_.push_back(std::move(c));
            ref.thread = std::thread([this, &ref, number] {
                // Linux allows thread names of 15 characters. The modulo keeps the number to four
                // digits (12345 becomes 2345), which leaves five for name_.
                const std::string name = name_ + "-conn-" + std::to_string(number % 10000);
                pthread_setname_np(pthread_self(), name.c_str());
                serve_(ref.socket.get(), number);
                forget(ref.socket.get());
                ref.socket.reset();
                ref.done = true;
            });
        }
        for (auto& c : ended) {
            c->thread.join();
        }
    }
}

}  // namespace zuq::test
