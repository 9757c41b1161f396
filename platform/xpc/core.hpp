#pragma once

// The machinery behind Connection, shared with Listener. Not part of the transport's interface.

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/fd.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/serial_queue.hpp"

namespace zuq::xpc {

// One connection's state, its I/O thread and its queue. The I/O thread and every task on the queue
// hold the core, so it lives until the last of them and the last handle are done; nothing ever
// waits for those threads.
class Core : public std::enable_shared_from_this<Core> {
  public:
    enum class Side { client, service };

    // Client side: connects on demand. Service side: `link` is an accepted, checked socket;
    // `on_hello` runs on the queue once the peer has introduced itself (unless the link has ended
    // by then), `on_end` on the I/O thread when the link has ended.
    Core(Side side, std::string service_name, std::filesystem::path executable, base::Fd link = {},
         std::function<void()> on_hello = {}, std::function<void()> on_end = {});
    ~Core();

    // Starts the queue and the I/O thread. When a thread cannot be started the core is
    // invalidated, its calls fail at once with the reason, and the reason is returned.
    std::expected<void, std::string> start();
    bool ended() const;

    void set_remote(Interface interface);
    void set_exported(Interface interface);
    void set_object(std::shared_ptr<ExportedObject> object);
    void resume();
    void invalidate();
    pid_t peer_pid() const;
    bool conforms_to(const Interface& interface) const;

    void send_call(std::string selector, std::vector<Value> arguments, ReplyHandler reply,
                   ErrorHandler error);
    // Sends `answer` (a wire::Reply or wire::Failure) on link number `link`, if that is still up.
    void send_reply(std::uint64_t link, wire::Message answer);

  private:
    struct Pending {
        std::string selector;
        std::vector<Kind> reply;
        ReplyHandler on_reply;
        ErrorHandler on_error;
    };
    // How a link ended.
    enum class End {
        before_hello,  // the peer never said hello: it cannot have taken a call
        after_hello,
    };

    void run_io();
    base::Fd establish();
    End serve(base::Fd link);
    // Handles one message from the peer; false when it does not fit.
    bool receive(wire::Message message, bool& hello_seen);
    void dispatch(std::uint64_t link, wire::Call call);
    // Fails the pending calls with `error` and forgets unsent messages; with `link_ended`, also
    // marks the current link as gone, in the same step.
    void end_link(const Error& error, bool link_ended = true);
    void fail_all(const Error& error);
    void post(std::function<void()> task);
    void wake();
    Error error_for(Error::Code code, const std::string& detail = {}) const;
    // The frame of this side's hello; with the lock held.
    std::string hello_frame() const;

    const Side side_;
    const std::string name_;
    const std::filesystem::path executable_;
    const std::function<void()> on_hello_;
    const std::function<void()> on_end_;
    base::Fd first_link_;  // service side: the accepted socket until the I/O thread takes it
    base::Fd wake_;        // eventfd that interrupts the I/O thread's poll

    mutable std::mutex mutex_;  // guards everything below; never held across I/O or callbacks
    std::condition_variable changed_;
    Interface remote_;
    Interface exported_;
    std::shared_ptr<ExportedObject> object_;
    bool resumed_ = false;
    bool invalidated_ = false;
    std::string failure_;  // why the core could not start, when it could not
    bool ended_ = false;   // service side: the one link has ended
    bool link_up_ = false;
    std::uint64_t link_ = 0;      // number of the current (or last) link
    std::uint64_t end_link_ = 0;  // a link the queue found faulty, to be ended by the I/O thread
    bool peer_known_ = false;
    std::optional<std::string> peer_exports_;
    pid_t peer_pid_ = 0;
    // Encoded messages not yet handed to the link. A client sends its calls only once the service
    // has said hello on the link, so that a link that ends before then has delivered none of them.
    std::deque<std::string> outgoing_;
    std::uint64_t next_id_ = 1;
    std::map<std::uint64_t, Pending> pending_;
    std::shared_ptr<SerialQueue> queue_;
};

}  // namespace zuq::xpc
