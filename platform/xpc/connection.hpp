#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/xpc/interface.hpp"

namespace zuq::xpc {

// Why a message got no reply.
struct Error {
    enum class Code {
        interrupted,  // the peer went away; a client connection reaches a new service next time
        invalidated,  // the connection was invalidated and takes no more messages
        unreachable,  // the service could not be reached or started
        rejected,     // the message does not fit the remote interface
        unsendable,   // the call, or the peer's reply to it, could not be sent (out of memory)
    };
    Code code;
    std::string description;
};

using ReplyHandler = std::function<void(std::vector<Value> values)>;
using ErrorHandler = std::function<void(const Error& error)>;

class Core;

// The reply to one call from the peer. The exported object sends it exactly once, from any thread;
// later sends are ignored. A reply for a link that has ended since the call arrived goes nowhere.
class Reply {
  public:
    Reply(std::weak_ptr<Core> core, std::uint64_t id, std::uint64_t link);
    void send(std::vector<Value> values) const;
    // Answers the call as failed with `reason` instead (the caller's error handler gets it), unless
    // it has been answered already.
    void fail(std::string reason) const;

  private:
    std::weak_ptr<Core> core_;
    std::uint64_t id_;
    std::uint64_t link_;
    std::shared_ptr<std::atomic<bool>> sent_;  // shared by copies: the first send wins
};

// The object a connection exports. Calls arrive one at a time on the connection's queue, already
// checked against the exported interface.
class ExportedObject {
  public:
    virtual ~ExportedObject() = default;
    virtual void invoke(const std::string& selector, std::vector<Value> arguments, Reply reply) = 0;
};

// Sends calls to the peer's exported object. A plain proxy (no error handler) drops a call whose
// reply cannot come; a proxy with an error handler calls it instead, at most once per call, on the
// connection's queue. A default-made proxy belongs to no connection.
class RemoteProxy {
  public:
    RemoteProxy() = default;
    explicit operator bool() const { return core_ != nullptr; }
    // True when the connection's remote interface is `interface` and the peer, as far as known,
    // exports it (a peer that exported nothing or something else does not conform).
    bool conforms_to(const Interface& interface) const;
    RemoteProxy remote_object_proxy_with_error_handler(ErrorHandler handler) const;
    // Sends the call; `reply` later runs on the connection's queue with the peer's values, which
    // fit the remote interface. Never blocks.
    void send(std::string selector, std::vector<Value> arguments, ReplyHandler reply) const;

  private:
    friend class Connection;
    RemoteProxy(std::shared_ptr<Core> core, ErrorHandler error)
        : core_(std::move(core)), error_(std::move(error)) {}
    std::shared_ptr<Core> core_;
    ErrorHandler error_;
};

// One connection between a client and a service, with a serial queue on which its incoming calls,
// replies and error handlers run in arrival order. Configure it, then `resume` it.
//
// The client side connects lazily: the first message finds the service's socket or starts the
// service executable (see launch.hpp) and waits for it, up to 10 seconds. Calls go out once the
// service has said hello on the link; a link that ends before that (a service ending itself for
// idleness as the client arrives) has delivered no call, so it is made again and the calls are
// sent on the new one. When the service goes away later, pending calls fail as interrupted (never
// sent twice) and the next message reaches a newly started service. Each side checks that the
// peer runs under its own user id and drops it otherwise. A message that does not fit the
// interfaces ends the link and fails the pending calls; a message of any size passes, and one
// that cannot be sent fails only its own call. A service-side connection ends for good when its
// link ends.
//
// Destroying the connection invalidates it and returns at once: it never waits for the
// connection's threads, whatever code runs on them. Pending calls still fail exactly once, on the
// connection's queue, and the threads end and release everything after that.
class Connection {
  public:
    // The client side of a connection to the service named `service_name`.
    Connection(std::string service_name, std::filesystem::path executable);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void set_remote_object_interface(Interface interface);
    void set_exported_interface(Interface interface);
    void set_exported_object(std::shared_ptr<ExportedObject> object);

    RemoteProxy remote_object_proxy() const;
    RemoteProxy remote_object_proxy_with_error_handler(ErrorHandler handler) const;

    void resume();
    // Fails the pending calls as invalidated; later calls fail at once. Never blocks.
    void invalidate();
    // Process id of the peer on the current link, 0 when there is none.
    pid_t process_identifier() const;

  private:
    friend class Listener;
    explicit Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    std::shared_ptr<Core> core_;
};

}  // namespace zuq::xpc
