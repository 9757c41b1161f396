#pragma once

// serve::open: the "pty_open" handler. Starts a login shell on a new pseudo-terminal, enters the
// session in the table attached to this connection's writer, and queues the reply
// {"pid", "session"} before the session's reader reads anything, so the reply always precedes
// the session's first "pty_output" on this connection.
//
// Errors: 400 for unreadable params or a cwd that is not a directory; 502 when the shell, its
// handle or its reader thread cannot be started, or when the reply cannot be queued (the session
// then stays in the table, running). Runs on the connection's thread; takes the table lock only
// to make the id and insert the session.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ptyd/daemon/connection.hpp"
#include "ptyd/daemon/serve/error.hpp"
#include "ptyd/daemon/session/table.hpp"
#include "ptyd/daemon/writer.hpp"
#include "ptyd/proto/messages.hpp"

namespace zuq_ptyd::serve {

std::expected<void, MethodError> open(const zuq_proto::Request& request,
                                      const std::shared_ptr<wire::Writer>& writer,
                                      const std::shared_ptr<session::Sessions>& sessions,
                                      Connection& connection);

// The variables laid over the daemon's environment for a new shell: TERM, COLORTERM,
// TERM_PROGRAM, TERM_PROGRAM_VERSION, SHELL (= `shell`), and LANG when the daemon's environment
// holds neither LANG nor LC_ALL (with any value, the empty one included).
std::vector<std::pair<std::string, std::string>> shell_environment(std::string_view shell);

}  // namespace zuq_ptyd::serve
