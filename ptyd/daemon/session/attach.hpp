#pragma once

// Taking sessions over: a connection that lists the sessions becomes the attached writer of every
// session visible to it, receives each one's retained output first, and a full-screen program is
// nudged to redraw.

#include <cstddef>
#include <memory>
#include <set>
#include <string>

#include "ptyd/daemon/session/table.hpp"

namespace zuq_ptyd::session::attach {

// Largest replayed piece before it is moved forward to a character boundary.
inline constexpr std::size_t REPLAY_CHUNK = 0x8000;

// Holds the table lock for the whole call and, per visible session, its backlog, slot and
// terminal locks in that order, so that output produced during the take-over reaches `writer`
// exactly once: inside the replay or live after it. A session already attached to `writer` is
// left alone. Queueing failures stop that session's replay and are not reported.
void attach_for(Sessions& sessions, const std::shared_ptr<wire::Writer>& writer,
                const std::set<std::string>& owners,
                const std::set<zuq_proto::PtySessionId>& opened);

}  // namespace zuq_ptyd::session::attach
