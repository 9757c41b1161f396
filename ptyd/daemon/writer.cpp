#include "ptyd/daemon/writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "ptyd/sys/error.hpp"

namespace zuq_ptyd::wire {
namespace {

class WriterCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "zuq_ptyd.writer"; }
    std::string message(int) const override { return "writer スレッドが終了しています"; }
    std::error_condition default_error_condition(int) const noexcept override {
        return std::errc::broken_pipe;
    }
};

// The most frames, and about the most bytes, one sendmsg carries. A send returns only once all
// of it is out (or the time-out passes without progress), so the bytes bound how long a writer
// that has to give up may take to notice.
constexpr std::size_t SEND_BATCH = 64;
constexpr std::size_t SEND_MAX_BYTES = 256 << 10;

// A group of frames is sent once it holds this many bytes, even when more are queued. Encoding
// and the client's decoding then overlap: a large group is encoded whole before its sendmsg,
// which blocks until the client has drained the socket far enough to take all of it, so the two
// sides would mostly take turns. Small frames (interactive output) still go up to SEND_BATCH per
// sendmsg; a replayed piece goes out as soon as it is encoded.
constexpr std::size_t SEND_GROUP_BYTES = 32 << 10;

// About how many bytes an item stands for on the wire: its strings and some framing. Used only
// to bound what waits in a queue.
std::size_t wire_size(const zuq_proto::Value& value) {
    switch (value.type()) {
        case zuq_proto::Value::value_t::string:
            return value.get_ref<const std::string&>().size() + 2;
        case zuq_proto::Value::value_t::object: {
            std::size_t n = 2;
            for (const auto& [key, member] : value.items()) {
                n += key.size() + 4 + wire_size(member);
            }
            return n;
        }
        case zuq_proto::Value::value_t::array: {
            std::size_t n = 2;
            for (const auto& member : value) {
                n += 1 + wire_size(member);
            }
            return n;
        }
        default:
            return 8;
    }
}

std::size_t wire_size(const Outbound& item) {
    const auto* frame = std::get_if<zuq_proto::Frame>(&item);
    if (frame == nullptr) {
        return 0;
    }
    constexpr std::size_t envelope = 64;
    struct Size {
        std::size_t operator()(const zuq_proto::Request& r) const {
            return r.id.size() + wire_size(r.params);
        }
        std::size_t operator()(const zuq_proto::Response& r) const {
            return r.id.size() + (r.result ? wire_size(*r.result) : 0) +
                   (r.error ? r.error->message.size() : 0);
        }
        std::size_t operator()(const zuq_proto::Event& e) const {
            return e.event.size() + wire_size(e.data);
        }
    };
    return envelope + std::visit(Size{}, frame->message);
}

// Sends every buffer of `frames` in order, as many per sendmsg as fit one call. MSG_NOSIGNAL: a
// vanished client is an error here, never a signal. False on the first failed send (time-out,
// broken pipe, reset, no progress) or when `give_up` holds before a send.
template <class GiveUp>
bool send_all(int fd, std::span<const std::string> frames, GiveUp give_up) {
    std::size_t next = 0;    // first frame not wholly sent
    std::size_t offset = 0;  // bytes of it already sent
    iovec iov[SEND_BATCH];
    while (next < frames.size()) {
        if (give_up()) {
            return false;
        }
        std::size_t count = 0;
        std::size_t bytes = 0;
        for (std::size_t i = next; i < frames.size() && count < SEND_BATCH && bytes < SEND_MAX_BYTES;
             ++i, ++count) {
            const std::size_t skip = i == next ? offset : 0;
            iov[count].iov_base = const_cast<char*>(frames[i].data() + skip);
            iov[count].iov_len = std::min(frames[i].size() - skip, SEND_MAX_BYTES - bytes);
            bytes += iov[count].iov_len;
        }
        msghdr message{};
        message.msg_iov = iov;
        message.msg_iovlen = count;
        const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        auto sent = static_cast<std::size_t>(n);
        while (next < frames.size() && sent >= frames[next].size() - offset) {
            sent -= frames[next].size() - offset;
            offset = 0;
            ++next;
        }
        offset += sent;
    }
    return true;
}

}  // namespace

const std::error_category& writer_category() noexcept {
    static const WriterCategory category;
    return category;
}

std::error_code make_error_code(WriterErrc e) noexcept {
    return std::error_code(static_cast<int>(e), writer_category());
}

struct Writer::Channel {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Outbound> items;
    std::size_t queued_bytes = 0;  // wire_size of `items`, replayed output left out
    bool sender_gone = false;      // the Writer has been freed
    bool receiver_gone = false;    // the writer thread has ended, or the queue overflowed
    bool waiting = false;          // the writer thread sleeps on `ready`
    // The queue went over QUEUE_MAX_BYTES: the thread stops as after a failed send.
    std::atomic<bool> overflowed = false;

    // The writer thread: runs until a close marker, a failure, or the sender's end.
    static void run(std::shared_ptr<Channel> channel, zuq::base::Fd socket);
};

void Writer::Channel::run(std::shared_ptr<Channel> channel, zuq::base::Fd socket) {
    std::deque<Outbound> batch;
    // Encoded frames of the group being sent. The strings keep their capacity from group to
    // group while there is something to send, and are freed when the queue runs dry.
    std::vector<std::string> frames;
    const auto give_up = [&] { return channel->overflowed.load(std::memory_order_relaxed); };
    bool failed = false;  // the thread ends on its own: a failed send, an overflow, a bad frame
    for (bool stop = false; !stop;) {
        {
            std::unique_lock lock(channel->mutex);
            if (channel->items.empty()) {
                lock.unlock();
                frames.clear();
                lock.lock();
            }
            channel->waiting = true;
            channel->ready.wait(lock, [&] {
                return !channel->items.empty() || channel->sender_gone || channel->receiver_gone;
            });
            channel->waiting = false;
            if (channel->receiver_gone) {
                failed = true;  // the queue overflowed while nothing was being sent
                break;
            }
            if (channel->items.empty()) {
                break;  // the Writer is gone and nothing is left to send
            }
            batch.swap(channel->items);
            channel->queued_bytes = 0;
        }
        // Everything queued so far goes out in order, up to a close marker or a frame that cannot
        // be encoded; nothing after either is sent. It is encoded one group at a time (at most
        // SEND_BATCH frames, about SEND_GROUP_BYTES) and each item is freed once encoded: a
        // take-over queues tens of mebibytes at once, and the client reads one group while the
        // next is encoded. After an overflow nothing more is encoded or sent: the batch taken
        // before it may hold tens of mebibytes for a client that reads slowly.
        while (!batch.empty() && !stop) {
            if (give_up()) {
                stop = true;
                failed = true;
                break;
            }
            std::size_t count = 0;
            std::size_t bytes = 0;
            while (!batch.empty() && count < SEND_BATCH && bytes < SEND_GROUP_BYTES) {
                const auto* frame = std::get_if<zuq_proto::Frame>(&batch.front());
                if (frame == nullptr) {
                    stop = true;  // the close marker
                    break;
                }
                if (count == frames.size()) {
                    frames.emplace_back();
                }
                if (!zuq_proto::frame::encode_into(*frame, frames[count])) {
                    stop = true;
                    failed = true;
                    break;
                }
                bytes += frames[count].size();
                ++count;
                batch.pop_front();
            }
            if (!send_all(socket.get(), std::span<const std::string>(frames.data(), count),
                          give_up)) {
                stop = true;
                failed = true;
            }
        }
        batch.clear();
    }
    if (failed) {
        // Nothing more will be sent, so the client must not wait for more: it sees the end of the
        // stream after what went out, and the connection's reader sees it too and ends the
        // connection, instead of learning of the end only at the client's next request. The
        // shutdown reaches every duplicate of the socket; each is still closed by its owner.
        ::shutdown(socket.get(), SHUT_RDWR);
    }
    socket.reset();
    std::deque<Outbound> discarded;
    {
        std::lock_guard lock(channel->mutex);
        channel->receiver_gone = true;
        channel->queued_bytes = 0;
        discarded.swap(channel->items);
    }
    // `discarded` is freed here, outside the lock: it may hold megabytes of output.
}

Writer::Writer(std::shared_ptr<Channel> queue, zuq::base::Fd shutdown_socket)
    : queue_(std::move(queue)), shutdown_socket_(std::move(shutdown_socket)) {}

std::expected<std::shared_ptr<Writer>, std::error_code> Writer::start(int socket) {
    zuq::base::Fd write_socket(::fcntl(socket, F_DUPFD_CLOEXEC, 3));
    if (!write_socket) {
        return std::unexpected(zuq_sys::last_os_error());
    }
    const timeval timeout{2, 0};
    if (::setsockopt(write_socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        return std::unexpected(zuq_sys::last_os_error());
    }
    zuq::base::Fd shutdown_socket(::fcntl(write_socket.get(), F_DUPFD_CLOEXEC, 3));
    if (!shutdown_socket) {
        return std::unexpected(zuq_sys::last_os_error());
    }
    auto channel = std::make_shared<Channel>();
    std::shared_ptr<Writer> writer(new Writer(channel, std::move(shutdown_socket)));
    try {
        writer->thread_.emplace([channel, socket = std::move(write_socket)]() mutable {
            ::pthread_setname_np(::pthread_self(), "ptyd-writer");
            Channel::run(std::move(channel), std::move(socket));
        });
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
    return writer;
}

Writer::~Writer() {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->sender_gone = true;
    }
    queue_->ready.notify_one();
    // Without shutdown() nobody waits for the thread: it holds its own reference to the channel
    // and its own descriptor, and ends once the queue is empty or a send fails. Joining here
    // could block the last holder, possibly a session's reader thread, for seconds.
    if (thread_ && thread_->joinable()) {
        thread_->detach();
    }
}

std::expected<void, std::error_code> Writer::queue(Outbound item) {
    const std::size_t size = wire_size(item);
    return push(std::move(item), size);
}

std::expected<void, std::error_code> Writer::queue_replay(zuq_proto::Frame frame) {
    return push(std::move(frame), 0);
}

std::expected<void, std::error_code> Writer::push(Outbound item, std::size_t size) {
    std::deque<Outbound> discarded;
    bool overflow = false;
    bool wake;
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->receiver_gone) {
            return std::unexpected(make_error_code(WriterErrc::Ended));
        }
        if (queue_->queued_bytes + size > QUEUE_MAX_BYTES) {
            // A client this far behind is treated as one whose send failed: the queue goes, and
            // so does the thread once its current send returns.
            overflow = true;
            queue_->receiver_gone = true;
            queue_->overflowed = true;
            queue_->queued_bytes = 0;
            discarded.swap(queue_->items);
        } else {
            queue_->items.push_back(std::move(item));
            queue_->queued_bytes += size;
        }
        wake = queue_->waiting;
    }
    if (wake) {
        queue_->ready.notify_one();
    }
    if (overflow) {
        return std::unexpected(make_error_code(WriterErrc::Ended));
    }
    return {};
}

std::expected<void, std::error_code> Writer::error(const std::string& id, std::uint16_t code,
                                                   std::string message) {
    zuq_proto::Response response{
        .id = id,
        .ok = false,
        .result = std::nullopt,
        .error = zuq_proto::ErrorBody{code, std::move(message)},
    };
    return queue(zuq_proto::Frame{.version = zuq_proto::PROTOCOL_VERSION, .message = std::move(response)});
}

void Writer::shutdown() {
    (void)queue(Close{});
    std::optional<std::thread> thread;
    {
        std::lock_guard lock(thread_mutex_);
        thread.swap(thread_);
    }
    if (thread && thread->joinable()) {
        thread->join();
    }
    ::shutdown(shutdown_socket_.get(), SHUT_RDWR);
}

}  // namespace zuq_ptyd::wire
