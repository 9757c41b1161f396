#include "ptyd/daemon/writer.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <string_view>
#include <utility>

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

// Sends all of `bytes`. MSG_NOSIGNAL: a vanished client is an error here, never a signal.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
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
    bool sender_gone = false;    // the Writer has been freed
    bool receiver_gone = false;  // the writer thread has ended

    // The writer thread: runs until a close marker, a failure, or the sender's end.
    static void run(std::shared_ptr<Channel> channel, zuq_sys::Fd socket);
};

void Writer::Channel::run(std::shared_ptr<Channel> channel, zuq_sys::Fd socket) {
    for (;;) {
        Outbound item;
        {
            std::unique_lock lock(channel->mutex);
            channel->ready.wait(lock, [&] { return !channel->items.empty() || channel->sender_gone; });
            if (channel->items.empty()) {
                break;
            }
            item = std::move(channel->items.front());
            channel->items.pop_front();
        }
        const auto* frame = std::get_if<zuq_proto::Frame>(&item);
        if (frame == nullptr) {
            break;  // Close
        }
        const auto bytes = zuq_proto::frame::encode(*frame);
        if (!bytes || !send_all(socket.get(), *bytes)) {
            break;
        }
    }
    socket.reset();
    std::deque<Outbound> discarded;
    {
        std::lock_guard lock(channel->mutex);
        channel->receiver_gone = true;
        discarded.swap(channel->items);
    }
    // `discarded` is freed here, outside the lock: it may hold megabytes of output.
}

Writer::Writer(std::shared_ptr<Channel> queue, zuq_sys::Fd shutdown_socket)
    : queue_(std::move(queue)), shutdown_socket_(std::move(shutdown_socket)) {}

std::expected<std::shared_ptr<Writer>, std::error_code> Writer::start(int socket) {
    zuq_sys::Fd write_socket(::fcntl(socket, F_DUPFD_CLOEXEC, 3));
    if (!write_socket) {
        return std::unexpected(zuq_sys::last_os_error());
    }
    const timeval timeout{2, 0};
    if (::setsockopt(write_socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) {
        return std::unexpected(zuq_sys::last_os_error());
    }
    zuq_sys::Fd shutdown_socket(::fcntl(write_socket.get(), F_DUPFD_CLOEXEC, 3));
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
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->receiver_gone) {
            return std::unexpected(make_error_code(WriterErrc::Ended));
        }
        queue_->items.push_back(std::move(item));
    }
    queue_->ready.notify_one();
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
