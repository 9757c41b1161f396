#pragma once

// Request-side operations on a session. Each takes the table lock alone, and only to look the
// session up; terminal writes happen with no lock held, so a terminal that accepts no more input
// holds up only the calling connection, and only while the session lives.

#include <expected>
#include <memory>
#include <string_view>

#include "ptyd/daemon/session/error.hpp"
#include "ptyd/daemon/session/table.hpp"

namespace zuq_ptyd::session::io {

// The session's handle, or NotFound.
std::expected<std::shared_ptr<zuq_sys::pty::PtyHandle>, SessionError> handle(
    Sessions& sessions, const zuq_proto::PtySessionId& id);

// Writes all of `text` to the session's terminal (nothing for an empty text). NotFound for an
// unknown id; Io for a failed write, or "failed to write whole buffer" when the terminal takes
// no bytes. Bytes written before a failure stay written. When the terminal's input is full, the
// call waits for room while the session lives: it gives up with NotFound once the session has
// left the table (closed, or ended and reaped) and with Io (EIO) once its output has ended.
std::expected<void, SessionError> place_input(Sessions& sessions, const zuq_proto::PtySessionId& id,
                                              std::string_view text);

// The same for the raw forms of input: reply and key data bytes, unchecked.
std::expected<void, SessionError> reply(Sessions& sessions, const zuq_proto::PtySessionId& id,
                                        std::string_view bytes);

// Removes the session and frees the table's references while the lock is held; an absent id
// does nothing.
void remove(Sessions& sessions, const zuq_proto::PtySessionId& id);

}  // namespace zuq_ptyd::session::io
