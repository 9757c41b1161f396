// The session's reader thread and the start gate that holds it back.

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/utf8.hpp"
#include "ptyd/daemon/session.hpp"
#include "ptyd/daemon/session/io.hpp"

namespace zuq_ptyd::session {

struct StartGate::State {
    std::mutex mutex;
    std::condition_variable opened_cv;
    bool opened = false;

    void wait() {
        std::unique_lock lock(mutex);
        opened_cv.wait(lock, [&] { return opened; });
    }
};

StartGate& StartGate::operator=(StartGate&& other) noexcept {
    if (this != &other) {
        open();
        state_ = std::move(other.state_);
    }
    return *this;
}

void StartGate::open() noexcept {
    if (!state_) {
        return;
    }
    {
        std::lock_guard lock(state_->mutex);
        state_->opened = true;
    }
    state_->opened_cv.notify_all();
    state_.reset();
}

namespace {

// The longest unfinished character carried from one read to the next.
constexpr std::size_t CARRY_MAX = 3;

class Reader {
public:
    Reader(Pending pending, std::shared_ptr<StartGate::State> gate)
        : p_(std::move(pending)), gate_(std::move(gate)) {}

    void run() {
        gate_->wait();
        stream();
        reap();
    }

private:
    // Reads until the end of the output. The carried bytes sit just in front of each read, so
    // the repair sees them and the new bytes as one buffer without copying the read. The
    // terminal is non-blocking (input writers must be able to give up): whatever it holds is
    // read at once, up to READ_BUF bytes per chunk (a terminal hands out a few KiB per read, and
    // every chunk costs an event and a wake-up of the writer), and an empty terminal is waited
    // for with poll.
    void stream() {
        auto buffer = std::make_unique<char[]>(CARRY_MAX + READ_BUF);
        char* const read_at = buffer.get() + CARRY_MAX;
        std::size_t carry = 0;
        for (bool ended = false; !ended;) {
            std::size_t got = 0;
            while (got < READ_BUF) {
                const ssize_t n = ::read(p_.handle->fd(), read_at + got, READ_BUF - got);
                if (n > 0) {
                    got += static_cast<std::size_t>(n);
                } else if (n < 0 && errno == EINTR) {
                    continue;
                } else if (n < 0 && errno == EAGAIN) {
                    if (got > 0) {
                        break;
                    }
                    pollfd readable{p_.handle->fd(), POLLIN, 0};
                    if (::poll(&readable, 1, -1) < 0 && errno != EINTR) {
                        ended = true;
                        break;
                    }
                    // The next read tells data from the end of the output.
                } else {
                    ended = true;  // end of output; an unfinished character is dropped
                    break;
                }
            }
            if (got == 0) {
                continue;
            }
            const std::string_view bytes(read_at - carry, carry + got);
            std::string chunk;
            carry = zuq::base::utf8::repair(bytes, chunk);
            std::memmove(read_at - carry, bytes.data() + bytes.size() - carry, carry);
            if (!chunk.empty()) {
                forward(std::move(chunk));
            }
        }
    }

    // Retains the chunk and forwards it under one hold of the backlog lock, so that a take-over,
    // which swaps the writer and replays under the same lock, sees every chunk exactly once.
    void forward(std::string chunk) {
        std::lock_guard backlog_lock(p_.backlog->mutex);
        p_.backlog->value.push(chunk);
        std::shared_ptr<wire::Writer> writer;
        {
            std::lock_guard slot_lock(p_.writer->mutex);
            writer = p_.writer->value;
        }
        if (!writer) {
            return;
        }
        auto queued = writer->queue(zuq_proto::Frame{
            .version = zuq_proto::PROTOCOL_VERSION,
            .message = zuq_proto::pty::output_event(p_.id, std::move(chunk)),
        });
        if (!queued) {
            // That connection's writer thread has ended: detach it, unless a take-over has
            // already put another writer in the slot.
            std::lock_guard slot_lock(p_.writer->mutex);
            if (p_.writer->value == writer) {
                p_.writer->value.reset();
            }
        }
    }

    void reap() {
        for (int poll = 0;; ++poll) {
            std::optional<std::int32_t> code;
            std::optional<Entry> removed;
            {
                std::lock_guard table_lock(p_.sessions->mutex);
                std::lock_guard pty_lock(p_.pty->mutex);
                auto polled = p_.pty->value.poll_exit();
                if (!polled) {
                    code = -1;
                } else if (polled->has_value()) {
                    code = **polled;
                }
                if (code) {
                    auto it = p_.sessions->entries.find(p_.id);
                    // Only this session's own entry: compared by its terminal, not its id alone.
                    if (it != p_.sessions->entries.end() && it->second.pty == p_.pty) {
                        removed = std::move(it->second);
                        p_.sessions->entries.erase(it);
                    }
                }
            }
            if (code) {
                if (removed) {
                    send_exit(*code);
                }
                return;  // `removed` is released here, after the exit has been queued
            }
            if (poll == 0 || poll == REAP_KILL_POLL) {
                std::lock_guard pty_lock(p_.pty->mutex);
                p_.pty->value.signal_group(poll == 0 ? SIGTERM : SIGKILL);
            }
            std::this_thread::sleep_for(REAP_SLEEP);
            if (poll + 1 == REAP_POLLS) {
                io::remove(*p_.sessions, p_.id);
                return;
            }
        }
    }

    void send_exit(std::int32_t code) {
        std::shared_ptr<wire::Writer> writer;
        {
            std::lock_guard slot_lock(p_.writer->mutex);
            writer = p_.writer->value;
        }
        if (writer) {
            (void)writer->queue(zuq_proto::Frame{
                .version = zuq_proto::PROTOCOL_VERSION,
                .message = zuq_proto::pty::exit_event(p_.id, code),
            });
        }
    }

    Pending p_;
    std::shared_ptr<StartGate::State> gate_;
};

}  // namespace

std::expected<StartGate, std::error_code> Pending::start(Pending pending) {
    auto gate = std::make_shared<StartGate::State>();
    const std::string name = "ptyd-" + std::to_string(pending.handle->pid());
    try {
        // Detached on purpose: nobody waits for a session. The thread ends after the output has
        // ended and the child has been reaped or given up on; what it uses, it holds itself.
        std::thread([reader = Reader(std::move(pending), gate), name]() mutable {
            ::pthread_setname_np(::pthread_self(), name.c_str());
            reader.run();
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(e.code());
    }
    return StartGate(std::move(gate));
}

}  // namespace zuq_ptyd::session
