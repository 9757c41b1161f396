#pragma once

// A small protocol client over a connected stream socket, for tests: sends requests and raw
// bytes, reads frames with a deadline, and keeps the events it reads past while waiting for a
// response. One thread at a time.

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "ptyd/proto/frame.hpp"

namespace zuq::test {

using namespace std::chrono_literals;

// `body` behind its 4-byte big-endian length: a wire frame, whatever the body holds.
std::string with_length_prefix(std::string_view body);

class FrameClient {
public:
    explicit FrameClient(int fd);  // takes ownership of fd
    ~FrameClient();
    FrameClient(FrameClient&& other) noexcept;
    FrameClient& operator=(FrameClient&&) = delete;
    FrameClient(const FrameClient&) = delete;

    // Connects to a Unix-domain socket; none when the connection is refused.
    static std::optional<FrameClient> connect(const std::string& socket_path);

    int fd() const { return fd_.get(); }
    // True once a read has met the end of the stream.
    bool closed() const { return eof_; }
    void close();
    // Stops reading and writing without closing the descriptor.
    void shutdown();

    bool send_raw(std::string_view bytes);
    bool send(const zuq_proto::Message& message);
    bool send_request(std::string id, zuq_proto::Method method, zuq_proto::Value params = nullptr);

    // The next frame (queued events first), or none on timeout, end of stream or a bad frame.
    std::optional<zuq_proto::Frame> read(std::chrono::milliseconds timeout = 20s);

    // Sends the request and reads until the response with the same id arrives; events read on the
    // way are kept for next_event().
    std::optional<zuq_proto::Response> call(std::string id, zuq_proto::Method method,
                                            zuq_proto::Value params = nullptr,
                                            std::chrono::milliseconds timeout = 20s);

    // hello with the given owners; true when it was answered with ok.
    bool hello(std::vector<std::string> owners = {});

    // Forgets the events kept while waiting for responses.
    void drop_events() { events_.clear(); }

    // The next event, from those kept or read now.
    std::optional<zuq_proto::Event> next_event(std::chrono::milliseconds timeout = 20s);

    // Reads pty_output events of the session until their concatenated data contains `needle`;
    // everything read for that session so far is returned (empty when the deadline passed first).
    std::string read_output_until(const std::string& session, std::string_view needle,
                                  std::chrono::milliseconds timeout = 20s);

    // True when the peer closes the stream within the timeout (frames before that are dropped).
    bool wait_closed(std::chrono::milliseconds timeout = 20s);

private:
    // Fills buf_ until it holds n bytes; false on timeout or end of stream.
    bool fill(std::size_t n, std::chrono::steady_clock::time_point deadline);

    zuq::base::Fd fd_;
    std::string buf_;
    std::deque<zuq_proto::Event> events_;
    bool eof_ = false;
};

}  // namespace zuq::test
