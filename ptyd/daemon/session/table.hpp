#pragma once

// The session table: every running session by id, behind the table lock.
//
// Lock order, whenever two are held together: table, backlog, attached-writer slot, terminal.
// None is held across a blocking read or write of a descriptor, a wait or a sleep.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "ptyd/daemon/backlog.hpp"
#include "ptyd/daemon/writer.hpp"
#include "ptyd/proto/pty.hpp"
#include "ptyd/sys/pty.hpp"

namespace zuq_ptyd::session {

// A value and the mutex that guards it; shared by std::shared_ptr between the table and the
// session's reader thread.
template <class T>
struct Locked {
    template <class... Args>
    explicit Locked(Args&&... args) : value(std::forward<Args>(args)...) {}

    std::mutex mutex;
    T value;
};

// The connection a session streams to, if any.
using WriterSlot = Locked<std::shared_ptr<wire::Writer>>;

struct Entry {
    std::string start_cwd;                                    // as requested; never changes
    std::optional<std::string> owner;                         // never changes
    std::shared_ptr<zuq_sys::pty::PtyHandle> handle;          // immutable, used without a lock
    std::shared_ptr<Locked<zuq_sys::pty::Pty>> pty;           // the terminal lock
    std::shared_ptr<WriterSlot> writer;                       // the slot lock
    std::shared_ptr<Locked<Backlog>> backlog;                 // the backlog lock
    std::uint16_t cols = 0;                                   // table lock
    std::uint16_t rows = 0;                                   // table lock
};

struct Sessions {
    std::mutex mutex;  // the table lock
    std::unordered_map<zuq_proto::PtySessionId, Entry> entries;
};

}  // namespace zuq_ptyd::session
