/*
 * Carries calls, replies and errors between a client and a service process over a local socket.
 * Handles pass their work to a shared Core, which checks and encodes a call on the caller's
 * thread, records it in pending_ and puts its frame in outgoing_. One I/O thread per core sends
 * those frames and reads the peer's, then posts calls, replies and errors to a serial queue that
 * runs the handlers and the exported object. A client must be configured before resume(), because
 * its hello names the exported interface.
 */
#include "platform/xpc/connection.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "platform/xpc/core.hpp"
#include "platform/xpc/launch.hpp"
#include "platform/xpc/paths.hpp"
#include "platform/xpc/socket.hpp"

namespace zuq::xpc {

namespace {

// How long a client waits for a service to answer after it was started.
constexpr auto start_deadline = std::chrono::seconds(10);
// A service that has not come up yet is started again this often (the instance lock keeps extra
// copies from running).
constexpr auto start_again = std::chrono::seconds(1);
// Links in a row that may end before the service said hello before the calls waiting for them
// fail. One is what a service ending itself for idleness costs; more means the service refuses us.
constexpr int early_ends = 3;

// A std::bad_alloc carries only a library-chosen text, so it gets plain words here; other
// exceptions keep their own what().
std::string reason(const std::exception& e) {
    return dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? "out of memory" : e.what();
}

}  // namespace

// ---- Reply, RemoteProxy, Connection: thin handles over Core

Reply::Reply(std::weak_ptr<Core> core, std::uint64_t id, std::uint64_t link)
    : core_(std::move(core)), id_(id), link_(link), sent_(std::make_shared<std::atomic<bool>>()) {}

void Reply::send(std::vector<Value> values) const {
    // exchange() returns the old value, so of several threads racing through send() and fail(),
    // one sees false and goes on.
    if (sent_->exchange(true)) {
        return;
    }
    if (auto core = core_.lock()) {
        core->send_reply(link_, wire::Reply{id_, std::move(values)});
    }
}

void Reply::fail(std::string reason) const {
    if (sent_->exchange(true)) {
        return;
    }
    if (auto core = core_.lock()) {
        core->send_reply(link_, wire::Failure{id_, std::move(reason)});
    }
}

bool RemoteProxy::conforms_to(const Interface& interface) const {
    return core_ && core_->conforms_to(interface);
}

RemoteProxy RemoteProxy::remote_object_proxy_with_error_handler(ErrorHandler handler) const {
    return RemoteProxy(core_, std::move(handler));
}

// With no core there is no queue either, so the error handler runs at once on the caller's thread.
// With a core, error_ is copied for each call and the proxy can be used again.
void RemoteProxy::send(std::string selector, std::vector<Value> arguments,
                       ReplyHandler reply) const {
    if (!core_) {
        if (error_) {
            error_(Error{Error::Code::invalidated, "no connection"});
        }
        return;
    }
    core_->send_call(std::move(selector), std::move(arguments), std::move(reply), error_);
}

Connection::Connection(std::string service_name, std::filesystem::path executable)
    : core_(std::make_shared<Core>(Core::Side::client, std::move(service_name),
                                   std::move(executable))) {
    // A core that cannot start fails its calls with the reason.
    (void)core_->start();
}

Connection::~Connection() {
    if (core_) {
        core_->invalidate();
    }
}

void Connection::set_remote_object_interface(Interface interface) {
    core_->set_remote(std::move(interface));
}
void Connection::set_exported_interface(Interface interface) {
    core_->set_exported(std::move(interface));
}
void Connection::set_exported_object(std::shared_ptr<ExportedObject> object) {
    core_->set_object(std::move(object));
}
RemoteProxy Connection::remote_object_proxy() const {
    return RemoteProxy(core_, {});
}
RemoteProxy Connection::remote_object_proxy_with_error_handler(ErrorHandler handler) const {
    return RemoteProxy(core_, std::move(handler));
}
void Connection::resume() {
    core_->resume();
}
void Connection::invalidate() {
    core_->invalidate();
}
pid_t Connection::process_identifier() const {
    return core_->peer_pid();
}

// ---- Core

Core::Core(Side side, std::string service_name, std::filesystem::path executable, base::Fd link,
           std::function<void()> on_hello, std::function<void()> on_end)
    : side_(side),
      name_(std::move(service_name)),
      executable_(std::move(executable)),
      on_hello_(std::move(on_hello)),
      on_end_(std::move(on_end)),
      first_link_(std::move(link)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Core::~Core() {
    if (queue_) {
        queue_->finish();
    }
}

std::expected<void, std::string> Core::start() {
    std::string failure;
    auto queue = SerialQueue::start("xpc-queue");
    if (!wake_) {
        failure = "no event descriptor for the connection";
    } else if (!queue) {
        failure = queue.error();
    } else {
        {
            std::lock_guard lock(mutex_);
            queue_ = std::move(*queue);
        }
        try {
            // Detached on purpose: the thread holds the core and ends once the connection is
            // invalidated (client side) or its link has ended (service side).
            std::thread([self = shared_from_this()] { self->run_io(); }).detach();
            return {};
        } catch (const std::exception& e) {
            failure = std::string("no thread for the connection: ") + reason(e);
        }
    }
    {
        // No I/O thread exists to do this later. With failure_ set, each later send_call() fails
        // with the reason, on the queue if it started and otherwise on the caller's thread.
        std::lock_guard lock(mutex_);
        invalidated_ = true;
        ended_ = true;
        failure_ = failure;
    }
    return std::unexpected(failure);
}

bool Core::ended() const {
    std::lock_guard lock(mutex_);
    return ended_;
}

void Core::set_remote(Interface interface) {
    std::lock_guard lock(mutex_);
    remote_ = std::move(interface);
}

void Core::set_exported(Interface interface) {
    std::lock_guard lock(mutex_);
    exported_ = std::move(interface);
}

void Core::set_object(std::shared_ptr<ExportedObject> object) {
    std::lock_guard lock(mutex_);
    object_ = std::move(object);
}

void Core::resume() {
    {
        std::lock_guard lock(mutex_);
        resumed_ = true;
    }
    changed_.notify_all();
}

// Sets the flag and leaves failing the pending calls to the I/O thread. That thread may be
// sleeping in two ways: changed_ ends the waits in run_io() and establish(), while poll() in
// serve() needs the eventfd.
void Core::invalidate() {
    {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
    }
    changed_.notify_all();
    wake();
}

pid_t Core::peer_pid() const {
    std::lock_guard lock(mutex_);
    return link_up_ ? peer_pid_ : 0;
}

// Before the peer's hello its exports are unknown and the local name decides. After it, a peer
// that exported nothing leaves nullopt here, which equals no name.
bool Core::conforms_to(const Interface& interface) const {
    std::lock_guard lock(mutex_);
    if (remote_.name.empty() || remote_.name != interface.name) {
        return false;
    }
    return !peer_known_ || peer_exports_ == interface.name;
}

// Reads only the constant name_, so it works with or without the lock. For service "demo" and
// detail "x", interrupted gives "connection to service demo was interrupted: x"; unreachable and
// the two cases after it replace the opening text.
Error Core::error_for(Error::Code code, const std::string& detail) const {
    std::string text = "connection to service " + name_;
    switch (code) {
        case Error::Code::interrupted:
            text += " was interrupted";
            break;
        case Error::Code::invalidated:
            text += " was invalidated";
            break;
        case Error::Code::unreachable:
            text = "could not reach service " + name_;
            break;
        case Error::Code::rejected:
            text = "message does not fit the interface of service " + name_;
            break;
        case Error::Code::unsendable:
            text = "message over the connection to service " + name_ + " could not be sent";
            break;
    }
    if (!detail.empty()) {
        text += ": " + detail;
    }
    return Error{code, std::move(text)};
}

std::string Core::hello_frame() const {
    return encode(
        wire::Hello{exported_.name.empty() ? std::nullopt : std::optional(exported_.name)});
}

// Takes the lock itself, so a caller must not hold mutex_. The task is handed on outside the lock
// because one run in place may take it again.
void Core::post(std::function<void()> task) {
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = queue_;
    }
    if (queue) {
        queue->post(std::move(task));
    } else {
        task();  // the core never started: run where we are
    }
}

// The eventfd stays readable until serve() reads it, so a wake that falls between the sweep of
// outgoing_ and poll() makes that poll return at once. A full counter fails the write but is
// readable already.
void Core::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
}

// Checks and takes an id under the lock, encodes without it, then locks again to queue. Two
// threads may thus queue out of id order, say 8 before a large 7; replies are matched by id, not
// by position.
void Core::send_call(std::string selector, std::vector<Value> arguments, ReplyHandler reply,
                     ErrorHandler error) {
    std::optional<Error> failure;
    std::vector<Kind> reply_kinds;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        const Method* method = remote_.find(selector);
        if (invalidated_) {
            failure = error_for(Error::Code::invalidated, failure_);
        } else if (method == nullptr || !remote_.accepts(selector, arguments)) {
            failure = error_for(Error::Code::rejected, selector);
        } else {
            id = next_id_++;
            reply_kinds = method->reply;
        }
    }
    // Encoded outside the lock: a large message takes a while and must not hold up the link.
    std::string frame;
    if (!failure) {
        try {
            frame = encode(wire::Call{id, selector, std::move(arguments)});
        } catch (const std::exception& e) {
            failure = error_for(Error::Code::unsendable, selector + ": " + reason(e));
        }
    }
    if (!failure) {
        std::lock_guard lock(mutex_);
        // The connection may have been invalidated during encoding. A call added after the I/O
        // thread's last fail_all() would wait for ever.
        if (invalidated_) {
            failure = error_for(Error::Code::invalidated, failure_);
        } else {
            // Entry and frame go in under one lock, so end_link() finds both or neither, and the
            // entry is there before a reply can arrive.
            pending_.emplace(
                id, Pending{std::move(selector), std::move(reply_kinds), std::move(reply), error});
            outgoing_.push_back(std::move(frame));
        }
    }
    if (failure) {
        if (error) {
            post([error = std::move(error), failure = std::move(*failure)] { error(failure); });
        }
        return;
    }
    changed_.notify_all();
    wake();
}

// The link number keeps a late answer off a newer link. A call with id 1 from link 1, answered
// once link 2 is up, is dropped; the new peer counts its ids from 1 too and could take the answer
// for another call's.
void Core::send_reply(std::uint64_t link, wire::Message answer) {
    {
        std::lock_guard lock(mutex_);
        if (invalidated_ || !link_up_ || link != link_) {
            return;
        }
    }
    const std::uint64_t id = std::holds_alternative<wire::Reply>(answer)
                                 ? std::get<wire::Reply>(answer).id
                                 : std::get<wire::Failure>(answer).id;
    std::string frame;
    try {
        frame = encode(std::move(answer));
    } catch (const std::exception& e) {
        try {
            // The peer's call fails with the reason instead of waiting for ever.
            frame = encode(wire::Failure{id, reason(e)});
        } catch (const std::exception&) {
            // Not even that: ending the link fails the peer's calls.
            {
                std::lock_guard lock(mutex_);
                end_link_ = link;
            }
            wake();
            return;
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (invalidated_ || !link_up_ || link != link_) {
            return;
        }
        outgoing_.push_back(std::move(frame));
    }
    wake();
}

// Leaves the link state as it is. outgoing_ is emptied along with pending_, or frames of calls
// already failed would go out on the next link.
void Core::fail_all(const Error& error) {
    end_link(error, false);
}

void Core::end_link(const Error& error, bool link_ended) {
    std::map<std::uint64_t, Pending> failed;
    {
        // One step, so that a call made from here on waits for the next link and is not failed.
        std::lock_guard lock(mutex_);
        if (link_ended) {
            link_up_ = false;
            peer_known_ = false;
            peer_exports_.reset();
            if (side_ == Side::service) {
                invalidated_ = true;
                ended_ = true;
            }
        }
        // Swapped out so that the posting below happens without the lock, which post() takes. The
        // map then hands the errors to the queue in order of id.
        failed.swap(pending_);
        outgoing_.clear();
    }
    for (auto& [id, p] : failed) {
        if (p.on_error) {
            post([handler = std::move(p.on_error), error] { handler(error); });
        }
    }
}

// A service core has its one link already; a client core makes one whenever frames are waiting,
// serves it and comes back here. Both finish with the same steps after the loop.
void Core::run_io() {
    pthread_setname_np(pthread_self(), "xpc-io");
    if (side_ == Side::service) {
        {
            std::lock_guard lock(mutex_);
            peer_pid_ = peer_of(first_link_.get()).value_or(Peer{}).pid;
            link_up_ = true;
            link_ = 1;
        }
        serve(std::move(first_link_));
        if (on_end_) {
            on_end_();
        }
    } else {
        int ended_early = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock,
                              [&] { return invalidated_ || (resumed_ && !outgoing_.empty()); });
                if (invalidated_) {
                    break;
                }
            }
            base::Fd link = establish();
            if (!link) {
                ended_early = 0;
            } else if (serve(std::move(link)) == End::after_hello) {
                ended_early = 0;
            } else if (++ended_early == early_ends) {
                // Early ends one and two left the calls queued for another link; the third fails
                // them, and the count starts afresh for later calls.
                ended_early = 0;
                fail_all(error_for(Error::Code::interrupted,
                                   "the service closed the link before answering"));
            }
        }
    }
    std::shared_ptr<ExportedObject> object;
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        object = std::move(object_);
        failure = failure_;
    }
    // A client can be invalidated while it waits or connects, with calls that no serve() will
    // fail. Those are failed here; later ones are refused in send_call().
    fail_all(error_for(Error::Code::invalidated, failure));
    // The object may hold a proxy to this core: let it go, on the queue, after the calls that
    // were queued for it.
    post([object = std::move(object)]() mutable { object.reset(); });
}

// Tries the socket first, so a running service is used as it is. Otherwise it starts the
// executable at once, retries about every 20 ms, starts it again about each second and gives up at
// 10 s. An empty result means the waiting calls were failed or the connection was invalidated.
base::Fd Core::establish() {
    auto folder = service_folder();
    if (!folder) {
        fail_all(error_for(Error::Code::unreachable, folder.error()));
        return {};
    }
    const std::string socket = socket_name(name_);
    const auto deadline = std::chrono::steady_clock::now() + start_deadline;
    auto next_start = std::chrono::steady_clock::now();
    for (;;) {
        auto connected = connect_in(folder->fd, socket);
        if (connected) {
            auto peer = peer_of(connected->get());
            // Checked before link_up_ is set and before a byte is written, so no message goes to
            // another user's process.
            if (!peer || peer->uid != ::getuid()) {
                fail_all(error_for(Error::Code::unreachable, "the service runs as another user"));
                return {};
            }
            std::lock_guard lock(mutex_);
            if (invalidated_) {
                return {};
            }
            ++link_;
            link_up_ = true;
            peer_pid_ = peer->pid;
            return std::move(*connected);
        }
        const int err = connected.error();
        // ENOENT means no socket yet, ECONNREFUSED one nobody listens on, EAGAIN one that cannot
        // take the connection now. Waiting can cure these; other errors fail the calls at once.
        if (err != ENOENT && err != ECONNREFUSED && err != EAGAIN) {
            fail_all(error_for(Error::Code::unreachable, std::strerror(err)));
            return {};
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            fail_all(error_for(Error::Code::unreachable, "the service did not answer"));
            return {};
        }
        if (now >= next_start) {
            const base::Fd log = open_service_log(*folder, name_);
            if (auto started = launch_detached(executable_, log); !started) {
                fail_all(error_for(Error::Code::unreachable, started.error()));
                return {};
            }
            next_start = now + start_again;
        }
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(20), [&] { return invalidated_; })) {
            return {};
        }
    }
}

// Each round moves queued frames into sending, polls, writes and then reads. sending belongs to
// this thread alone, so the socket is written without the lock and a slow peer does not hold up
// the senders.
Core::End Core::serve(base::Fd link) {
    FrameReader reader;
    std::deque<std::string> sending;
    std::size_t sent = 0;  // bytes of sending.front() already sent
    bool hello_seen = false;
    std::uint64_t number;
    {
        std::lock_guard lock(mutex_);
        number = link_;
        if (side_ == Side::client) {
            sending.push_back(hello_frame());
        }
    }
    std::optional<std::string> fault;  // why the link ends, when it is not invalidation
    while (!fault) {
        {
            std::lock_guard lock(mutex_);
            if (invalidated_) {
                break;
            }
            // Queue tasks do not touch the socket; they leave the link's number here. A number
            // from an older link does not match and is ignored.
            if (end_link_ == number) {
                fault = "unexpected message";
                break;
            }
            // On a client the frames stay in outgoing_ until the hello, where the next serve()
            // finds them if this link ends early.
            if (hello_seen || side_ == Side::service) {
                for (auto& frame : outgoing_) {
                    sending.push_back(std::move(frame));
                }
                outgoing_.clear();
            }
        }
        // POLLOUT is asked for only with something to send, or an idle writable socket would make
        // poll() return at once, round after round.
        pollfd fds[2] = {
            {link.get(), static_cast<short>(POLLIN | (sending.empty() ? 0 : POLLOUT)), 0},
            {wake_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno != EINTR) {
                fault = std::strerror(errno);
            }
            continue;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof(count));
        }
        // Sends until the socket is full, from each frame in place.
        while ((fds[0].revents & POLLOUT) && !sending.empty()) {
            const std::string& frame = sending.front();
            // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE. Of a
            // 100,000-byte frame the socket may take 60,000: sent becomes 60,000 and the next send
            // offers the remaining 40,000.
            const ssize_t n = ::send(link.get(), frame.data() + sent, frame.size() - sent,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) {
                    fault = std::strerror(errno);
                }
                break;
            }
            sent += static_cast<std::size_t>(n);
            if (sent == frame.size()) {
                sending.pop_front();
                sent = 0;
            }
        }
        // Hang-up and error also go to recv(), which hands out bytes still buffered before it
        // reports the end.
        if (!fault && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[65536];
            const ssize_t n = ::recv(link.get(), buffer, sizeof(buffer), MSG_DONTWAIT);
            if (n == 0) {
                fault = "";
            } else if (n < 0) {
                if (errno != EAGAIN && errno != EINTR) {
                    fault = std::strerror(errno);
                }
            } else {
                reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
                while (!fault) {
                    // One read may hold several frames or part of one. An empty message means the
                    // rest has yet to come, so the loop stops and the same reader gets the next
                    // bytes.
                    auto message = reader.next();
                    if (!message) {
                        fault = message.error();
                    } else if (!*message) {
                        break;
                    } else if (!receive(std::move(**message), hello_seen)) {
                        fault = "unexpected message";
                    }
                }
            }
        }
    }
    link.reset();
    bool invalidated;
    std::string failure;
    {
        std::lock_guard lock(mutex_);
        invalidated = invalidated_;
        failure = failure_;
        // An invalidated client goes on to end_link() even without a hello, since its calls must
        // fail now and not wait for another link.
        if (side_ == Side::client && !hello_seen && !invalidated) {
            // Nothing was sent but the hello: the calls wait for the next link.
            link_up_ = false;
            peer_known_ = false;
            peer_exports_.reset();
            return End::before_hello;
        }
    }
    end_link(invalidated ? error_for(Error::Code::invalidated, failure)
                         : error_for(Error::Code::interrupted, fault.value_or("")));
    return End::after_hello;
}

// Runs on the I/O thread and posts whatever calls handlers or the object. The peer must send one
// hello, first; a second one, or another message ahead of it, returns false and ends the link.
bool Core::receive(wire::Message message, bool& hello_seen) {
    if (auto* hello = std::get_if<wire::Hello>(&message)) {
        if (hello_seen) {
            return false;
        }
        hello_seen = true;
        {
            std::lock_guard lock(mutex_);
            peer_known_ = true;
            peer_exports_ = std::move(hello->exports);
        }
        if (side_ == Side::service) {
            // The service answers with its own hello once the listener's delegate has configured
            // the connection, ahead of any reply or call of its own.
            post([self = shared_from_this()] {
                {
                    std::lock_guard lock(self->mutex_);
                    if (self->invalidated_) {
                        return;  // the link has ended already
                    }
                }
                if (self->on_hello_) {
                    self->on_hello_();
                }
                {
                    std::lock_guard lock(self->mutex_);
                    self->outgoing_.push_front(self->hello_frame());
                }
                self->wake();
            });
        }
        return true;
    }
    if (!hello_seen) {
        return false;
    }
    if (auto* call = std::get_if<wire::Call>(&message)) {
        std::uint64_t link;
        {
            std::lock_guard lock(mutex_);
            // Remembered now, as a newer link may be up when the queue gets to the call.
            link = link_;
        }
        post([self = shared_from_this(), link, call = std::move(*call)]() mutable {
            self->dispatch(link, std::move(call));
        });
        return true;
    }
    const std::uint64_t id = std::visit(
        [](const auto& m) -> std::uint64_t {
            if constexpr (requires { m.id; }) {
                return m.id;
            } else {
                return 0;
            }
        },
        message);
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        // Only the I/O thread removes entries, so an unknown id is one the peer made up or has
        // answered already. Erasing before posting gives each call one outcome at most.
        auto it = pending_.find(id);
        if (it == pending_.end()) {
            return false;
        }
        pending = std::move(it->second);
        pending_.erase(it);
    }
    if (auto* failure = std::get_if<wire::Failure>(&message)) {
        if (pending.on_error) {
            post([handler = std::move(pending.on_error),
                  error = error_for(Error::Code::unsendable,
                                    "reply to " + pending.selector + ": " + failure->reason)] {
                handler(error);
            });
        }
        return true;
    }
    auto& reply = std::get<wire::Reply>(message);
    // Counts are compared first, so with 2 kinds and 1 value the loop does not run and no index
    // goes past the end.
    bool fits = pending.reply.size() == reply.values.size();
    for (std::size_t i = 0; fits && i < reply.values.size(); ++i) {
        fits = matches(pending.reply[i], reply.values[i]);
    }
    if (!fits) {
        // The call fails with the others when the link ends, not ahead of them.
        std::lock_guard lock(mutex_);
        pending_.emplace(id, std::move(pending));
        return false;
    }
    if (pending.on_reply) {
        post([handler = std::move(pending.on_reply), values = std::move(reply.values)]() mutable {
            handler(std::move(values));
        });
    }
    return true;
}

// Checks the call when it runs and not when it arrives, so on a service the configuration made by
// on_hello_, an earlier task, already applies. The object is invoked without the lock and may call
// back into the connection.
void Core::dispatch(std::uint64_t link, wire::Call call) {
    std::shared_ptr<ExportedObject> object;
    bool fits;
    {
        std::lock_guard lock(mutex_);
        object = object_;
        fits = object && exported_.accepts(call.selector, call.arguments);
        if (!fits && !invalidated_) {
            end_link_ = link;
        }
    }
    if (!fits) {
        wake();
        return;
    }
    const Reply reply(weak_from_this(), call.id, link);
    try {
        object->invoke(call.selector, std::move(call.arguments), reply);
    } catch (const std::exception& e) {
        // The call is answered all the same (unless it was before the object threw).
        reply.fail(reason(e));
    }
}

}  // namespace zuq::xpc
