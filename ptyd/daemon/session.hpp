#pragma once

// The start of a session's reader thread. Once the session is in the table, its opener gathers
// a Pending and calls Pending::start; the thread "ptyd-{pid}" waits at a start gate until the
// returned StartGate is opened or destroyed, then streams the terminal's output into the backlog
// and to the attached writer, reaps the child, and sends "pty_exit" if the session was still in
// the table. The thread is detached: it ends by itself once the output has ended and the child
// has been reaped (or given up on), and it holds its own references to everything it uses.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <system_error>

#include "ptyd/daemon/session/table.hpp"

namespace zuq_ptyd::session {

inline constexpr std::size_t READ_BUF = 16384;
inline constexpr int REAP_POLLS = 50;
inline constexpr int REAP_KILL_POLL = 25;
inline constexpr auto REAP_SLEEP = std::chrono::milliseconds(10);

// The sending side of a one-shot gate: the reader reads nothing until it is opened or destroyed.
class StartGate {
public:
    struct State;

    explicit StartGate(std::shared_ptr<State> state) : state_(std::move(state)) {}
    StartGate(StartGate&&) noexcept = default;
    StartGate& operator=(StartGate&& other) noexcept;
    StartGate(const StartGate&) = delete;
    StartGate& operator=(const StartGate&) = delete;
    ~StartGate() { open(); }

    void open() noexcept;

private:
    std::shared_ptr<State> state_;
};

struct Pending {
    zuq_proto::PtySessionId id;
    std::shared_ptr<zuq_sys::pty::PtyHandle> handle;
    std::shared_ptr<Locked<zuq_sys::pty::Pty>> pty;
    std::shared_ptr<WriterSlot> writer;
    std::shared_ptr<Locked<Backlog>> backlog;
    std::shared_ptr<Sessions> sessions;

    // Starts the reader thread, consuming `pending`. Error: the thread could not be created.
    static std::expected<StartGate, std::error_code> start(Pending pending);
};

}  // namespace zuq_ptyd::session
