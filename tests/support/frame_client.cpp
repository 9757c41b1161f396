/*
 * Talks the length-prefixed frame protocol over a Unix stream socket, with every wait for input
 * bounded by a deadline. fill() collects bytes in buf_, read() cuts one frame from its front, and
 * call() and next_event() loop over read() until the message they want appears. Events that arrive
 * while call() waits for its response are queued in events_, and read() hands those out before it
 * touches the socket, so they keep their order. Once the peer has ended the stream, eof_ stays set
 * and only buffered data can still be read.
 */
#include "tests/support/frame_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zuq::test {

using zuq_proto::Event;
using zuq_proto::Frame;
using zuq_proto::Method;
using zuq_proto::Request;
using zuq_proto::Response;
using zuq_proto::Value;

// The length is four bytes, highest first, and does not count itself: a body of 300 bytes gets 0,
// 0, 1, 44.
std::string with_length_prefix(std::string_view body) {
    std::string out(4, '\0');
    const std::size_t n = body.size();
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return out.append(body);
}

FrameClient::FrameClient(int fd) : fd_(fd) {}

FrameClient::~FrameClient() { close(); }

FrameClient::FrameClient(FrameClient&& other) noexcept
    : fd_(std::move(other.fd_)),
      buf_(std::move(other.buf_)),
      events_(std::move(other.events_)),
      eof_(other.eof_) {}

std::optional<FrameClient> FrameClient::connect(const std::string& socket_path) {
    zuq::base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        return std::nullopt;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path needs room for its terminating null. One that is too long is turned down, not cut
    // short, as a shortened path would name another socket.
    if (socket_path.size() >= sizeof addr.sun_path) {
        return std::nullopt;
    }
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        return std::nullopt;
    }
    // Ownership moves to the client; without release() the local Fd would close the socket on
    // return.
    return FrameClient(fd.release());
}

void FrameClient::close() {
    fd_.reset();
}

// Leaves the descriptor open, unlike close(): a thread blocked in poll() or recv() wakes up, and
// the number cannot be reused underneath it.
void FrameClient::shutdown() {
    if (fd_) {
        ::shutdown(fd_.get(), SHUT_RDWR);
    }
}

bool FrameClient::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // May send only part of the bytes. MSG_NOSIGNAL makes a closed peer a false result instead
        // of a SIGPIPE that ends the test.
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool FrameClient::send(const zuq_proto::Message& message) {
    auto bytes = zuq_proto::frame::encode(Frame{zuq_proto::PROTOCOL_VERSION, message});
    // A message that cannot be encoded gives false with nothing sent.
    return bytes && send_raw(*bytes);
}

bool FrameClient::send_request(std::string id, Method method, Value params) {
    return send(Request{std::move(id), method, std::move(params)});
}

// Makes buf_ hold at least `n` bytes. It may end up with more, which stay for later frames; if
// enough are there already, it succeeds even after the end of the stream or the deadline.
bool FrameClient::fill(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    char chunk[65536];
    while (buf_.size() < n) {
        if (eof_ || !fd_) {
            return false;
        }
        // Rounded down to whole milliseconds, so less than one millisecond left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{fd_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) {
            continue;
        }
        // A timeout or a poll error leaves buf_ and eof_ as they are, so a later call can carry
        // on.
        if (r <= 0) {
            return false;
        }
        ssize_t got = ::recv(fd_.get(), chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // An error such as a connection reset counts as the end of the stream too.
        if (got <= 0) {
            eof_ = true;
            return false;
        }
        buf_.append(chunk, static_cast<std::size_t>(got));
    }
    return true;
}

std::optional<Frame> FrameClient::read(std::chrono::milliseconds timeout) {
    if (!events_.empty()) {
        Frame f{zuq_proto::PROTOCOL_VERSION, std::move(events_.front())};
        events_.pop_front();
        return f;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // First the prefix, then prefix and body together. Nothing is removed from buf_ before the
    // frame is complete, so a read that times out half-way is resumed by the next one.
    if (!fill(4, deadline)) {
        return std::nullopt;
    }
    const std::size_t n = zuq_proto::frame::declared_length(buf_);
    if (!fill(4 + n, deadline)) {
        return std::nullopt;
    }
    auto frame = zuq_proto::frame::decode(std::string_view(buf_).substr(0, 4 + n));
    // Removed even when decoding failed, so the next read starts at the following frame. With a
    // body of 10 bytes, 14 go.
    buf_.erase(0, 4 + n);
    if (!frame) {
        return std::nullopt;
    }
    return std::move(*frame);
}

std::optional<Response> FrameClient::call(std::string id, Method method, Value params,
                                          std::chrono::milliseconds timeout) {
    // `id` is copied here, not moved, because it is compared with the responses below.
    if (!send_request(id, method, std::move(params))) {
        return std::nullopt;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Set aside so that read() goes straight to the socket; events that arrive during the call are
    // added behind the older ones.
    std::deque<Event> kept = std::move(events_);
    events_.clear();
    std::optional<Response> result;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        auto frame = read(left);
        if (!frame) {
            break;
        }
        if (auto* response = std::get_if<Response>(&frame->message)) {
            // A response with another id, such as a late answer to a call that timed out, is
            // dropped.
            if (response->id == id) {
                result = std::move(*response);
                break;
            }
        } else if (auto* event = std::get_if<Event>(&frame->message)) {
            kept.push_back(std::move(*event));
        }
    }
    // Every way out of the loop comes through here, so a timeout loses no events either.
    events_ = std::move(kept);
    return result;
}

bool FrameClient::hello(std::vector<std::string> owners) {
    // With no owners the params stay null instead of becoming an object with an empty list.
    Value params = nullptr;
    if (!owners.empty()) {
        params = Value{{"owners", owners}};
    }
    auto response = call("hello", Method::Hello, std::move(params));
    return response && response->ok;
}

// Responses met on the way are discarded. A timeout of zero gives nothing, even when an event is
// queued.
std::optional<Event> FrameClient::next_event(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return std::nullopt;
        }
        auto frame = read(left);
        if (!frame) {
            return std::nullopt;
        }
        if (auto* event = std::get_if<Event>(&frame->message)) {
            return std::move(*event);
        }
    }
}

std::string FrameClient::read_output_until(const std::string& session, std::string_view needle,
                                           std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string seen;
    // Searches all the text collected, since the needle may be split over several events. The
    // result can run on past the needle, to the end of the event that completed it.
    while (seen.find(needle) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        auto event = next_event(std::max(left, std::chrono::milliseconds(0)));
        if (!event) {
            // On a timeout or a closed connection the text seen so far is dropped; empty means
            // failure unless the needle was empty.
            return {};
        }
        // Other events, and output of other sessions, are consumed here and cannot be read
        // afterwards.
        if (event->event == "pty_output" && event->data.value("session", "") == session) {
            seen += event->data.value("data", "");
        }
    }
    return seen;
}

bool FrameClient::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    events_.clear();
    while (!eof_) {
        // Emptied each time, or the bytes already held would satisfy fill(1) without a read and
        // the end would never be noticed. Unread frames are lost, so this belongs at the end of a
        // conversation.
        buf_.clear();
        // fill() also fails when the stream ends, which is the success awaited here; only a
        // failure without eof_ is a timeout, a poll error or a client already closed on this side.
        if (!fill(1, deadline) && !eof_) {
            return false;
        }
    }
    return true;
}

}  // namespace zuq::test
