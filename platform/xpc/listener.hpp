#pragma once

#include <optional>
#include <string>

#include "base/fd.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/paths.hpp"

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
// a peer of the same user id to the delegate; peers of other users are dropped unanswered. A
// connection that cannot get its threads is closed; the others are served on.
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

    // Takes the service's single-instance lock and makes its socket. Exits with status 0, saying
    // nothing, when another instance of the service already serves, and with status 1 when the
    // socket cannot be made.
    void claim();
    // Claims (unless done) and serves on the calling thread; never returns.
    [[noreturn]] void resume();

  private:
    std::string name_;
    ListenerDelegate* delegate_ = nullptr;
    std::optional<ServiceFolder> folder_;
    base::Fd lock_;       // holds the single-instance lock while the process lives
    base::Fd listening_;  // the service's socket, once claimed
};

}  // namespace zuq::xpc
