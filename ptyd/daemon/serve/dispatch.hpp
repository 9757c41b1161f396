#pragma once

// serve::dispatch: answers every request except "hello" and "pty_open". Serves
// "pty_place_input", "pty_resize", "pty_close", "pty_list" and "shutdown"; the protocol's other
// methods get 501 whatever their params. Success means the reply has been queued; a successful
// "shutdown" flushes it and ends the process with status 0, without touching the sessions.
// Runs on the connection's thread, one request at a time; holds no lock while queueing.

#include <expected>
#include <memory>

#include "ptyd/daemon/connection.hpp"
#include "ptyd/daemon/serve/error.hpp"
#include "ptyd/daemon/session/table.hpp"
#include "ptyd/daemon/writer.hpp"
#include "ptyd/proto/messages.hpp"

namespace zuq_ptyd::serve {

std::expected<void, MethodError> dispatch(const zuq_proto::Request& request,
                                          const std::shared_ptr<wire::Writer>& writer,
                                          const std::shared_ptr<session::Sessions>& sessions,
                                          Connection& connection);

}  // namespace zuq_ptyd::serve
