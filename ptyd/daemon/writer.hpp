#pragma once

// Writer: the one sender of a connection. Any thread queues frames without ever waiting for the
// client; the writer thread "ptyd-writer" encodes and sends them in queue order on its own
// duplicate of the socket, with a send time-out of 2 seconds, everything queued meanwhile in as
// few sends as it can. The first failed send (time-out, broken pipe, reset) or an unencodable
// frame ends the thread; the queue is then discarded and every later queueing fails with
// WriterErrc::Ended. A queue that would grow past QUEUE_MAX_BYTES counts as a failed send: a
// client that keeps reading, but too slowly, cannot make the daemon's memory grow without bound;
// the thread then sends nothing more than the group of frames it is sending.
//
// A thread that ends for any of these reasons shuts the socket down in both directions: the
// client sees the end of the stream right after what was sent, and the connection's own reads
// end too.
//
// Shared by std::shared_ptr between the connection and the sessions attached to it; two
// references are the same writer when they point at the same object.
//
// The connection that starts a Writer owns its thread and joins it with shutdown(). A Writer
// freed without shutdown() leaves its thread detached: with the sending end gone it sends what is
// still queued (each send bounded by the time-out) and ends by itself.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "base/fd.hpp"
#include "ptyd/proto/frame.hpp"

namespace zuq_ptyd::wire {

enum class WriterErrc {
    Ended = 1,  // "writer スレッドが終了しています", kind broken pipe
};
const std::error_category& writer_category() noexcept;
std::error_code make_error_code(WriterErrc e) noexcept;

// The most bytes (about, as they go on the wire) that wait in one writer's queue; far more than a
// live client falls behind.
inline constexpr std::size_t QUEUE_MAX_BYTES = 16 << 20;

// The close marker: stop after everything queued before it.
struct Close {};

// One item of a writer's queue.
using Outbound = std::variant<zuq_proto::Frame, Close>;

class Writer {
public:
    // Duplicates `socket` (close-on-exec, numbered 3 or above) for sending, sets the 2-second
    // send time-out, makes a second duplicate for the final shutdown and starts the thread.
    // `socket` stays the caller's. Errors: the operating-system error of the failed step.
    static std::expected<std::shared_ptr<Writer>, std::error_code> start(int socket);

    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Queues `item`; never blocks. WriterErrc::Ended once the writer thread has ended, or when
    // the queue would exceed QUEUE_MAX_BYTES (the queue is then discarded and the thread ends).
    std::expected<void, std::error_code> queue(Outbound item);

    // Queues a frame of replayed output. It does not count toward QUEUE_MAX_BYTES: a take-over
    // queues up to a mebibyte per session at once, bounded by the backlogs it comes from, and
    // must not end the writer of the client it is for.
    std::expected<void, std::error_code> queue_replay(zuq_proto::Frame frame);

    // Queues the error response {id, ok false, error {code, message}}.
    std::expected<void, std::error_code> error(const std::string& id, std::uint16_t code,
                                               std::string message);

    // Queues the close marker, waits for the thread to send everything queued before it (or to
    // fail), then shuts the socket down in both directions. A second call does not wait.
    void shutdown();

private:
    struct Channel;

    std::expected<void, std::error_code> push(Outbound item, std::size_t counted);

    Writer(std::shared_ptr<Channel> queue, zuq::base::Fd shutdown_socket);

    std::shared_ptr<Channel> queue_;
    std::mutex thread_mutex_;  // guards thread_ only; never held while joining
    std::optional<std::thread> thread_;
    zuq::base::Fd shutdown_socket_;
};

}  // namespace zuq_ptyd::wire

template <>
struct std::is_error_code_enum<zuq_ptyd::wire::WriterErrc> : std::true_type {};
