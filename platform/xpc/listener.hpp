#pragma once

#include <string>

#include "platform/xpc/connection.hpp"

namespace zuq::xpc {

class Listener;

// Decides about each new connection. Called on the new connection's queue once the peer has
// introduced itself; to accept, configure the connection, resume it and answer true.
class ListenerDelegate {
  public:
    virtual ~ListenerDelegate() = default;
    virtual bool shouldAcceptNewConnection(Listener& listener, Connection& connection) = 0;
};

// The service side: listens on the service's socket (see paths.hpp) and hands each connection from
// a peer of the same user id to the delegate; peers of other users are dropped unanswered.
//
// The process ends itself (status 0) once it has had no connection and no BackgroundWork for the
// idle time: 60 seconds, or the whole number of seconds in the environment variable
// ZUQ_XPC_IDLE_SECONDS when that is set to a positive number.
class Listener {
  public:
    explicit Listener(std::string service_name);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // Not owned; must live as long as the process.
    void set_delegate(ListenerDelegate* delegate) { delegate_ = delegate; }

    // Takes the service's single-instance lock, listens and serves on the calling thread; never
    // returns. Exits with status 0 when another instance of the service already serves or when
    // idle, and with status 1 when the socket cannot be made.
    [[noreturn]] void resume();

  private:
    std::string name_;
    ListenerDelegate* delegate_ = nullptr;
};

}  // namespace zuq::xpc
