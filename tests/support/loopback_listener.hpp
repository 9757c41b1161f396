#pragma once

// The listening half of a test server on loopback: a TCP socket on 127.0.0.1 on an ephemeral port,
// a thread that accepts ("NAME-accept"), and a thread per connection ("NAME-conn-N") that runs the
// server's function on the connected socket. The destructor stops everything at once: it shuts
// down every socket still in use (each connection's own, and those a connection watch()es), so
// that blocked reads and writes end, wakes every wait_stop(), and joins every thread.
//
// Threads of connections that have ended are joined as new connections come, so that a long test
// does not pile them up.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/fd.hpp"

namespace zuq::test {

class LoopbackListener {
  public:
    // Runs on the connection's own thread. `socket` stays open until it returns; `number` counts
    // the connections from 1.
    using Serve = std::function<void(int socket, std::size_t number)>;

    // Listens at once (close-on-exec, TCP_NODELAY on each connection); nothing is accepted before
    // start(). Throws std::system_error on failure.
    explicit LoopbackListener(std::string name);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    // Starts accepting. Once.
    void start(Serve serve);
    // Ends every connection and joins every thread; the destructor does it too. Call it from the
    // server's destructor while the connections can still reach this object. Not from a
    // connection's thread.
    void stop();

    std::uint16_t port() const { return port_; }
    // Connections accepted so far.
    std::size_t connections() const { return connections_.load(); }
    bool stopping() const { return stopping_.load(); }

    // True when the listener stops within `timeout` (negative: no limit); false when it passed, or
    // when one of `fds` (-1 is skipped) became readable or closed first.
    bool wait_stop(std::chrono::milliseconds timeout, std::initializer_list<int> fds = {}) const;

    // Another descriptor of a connection (a tunnel's far end) for the stop to shut down; forget()
    // it before closing it. Thread-safe.
    void watch(int fd);
    void forget(int fd);

  private:
    struct Connection {
        base::Fd socket;
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void accept_loop();

    const std::string name_;
    base::Fd listen_;
    base::Fd wake_read_;  // readable once the listener stops: every wait polls it
    base::Fd wake_write_;
    std::uint16_t port_ = 0;
    Serve serve_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> connections_{0};

    std::mutex mutex_;
    // Descriptors in use that the stop shuts down; a descriptor leaves before it is closed, so
    // that the stop never touches a number that was reused.
    std::set<int> open_;
    std::list<std::unique_ptr<Connection>> live_;
    std::thread acceptor_;
};

}  // namespace zuq::test
