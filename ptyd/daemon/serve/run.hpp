#pragma once

// The body of a connection thread: insists on "hello" first, hands every request to its handler,
// answers handler failures with the request's id, and at the end detaches this connection from
// every session, flushes and stops its writer and closes the socket. Sessions keep running.

#include <expected>
#include <memory>
#include <string>

#include "base/fd.hpp"
#include "ptyd/daemon/session/table.hpp"
#include "ptyd/daemon/writer.hpp"
#include "ptyd/proto/messages.hpp"

namespace zuq_ptyd::serve {

// Queues the reply to "hello": {"app":"zuq-ptyd","pid":<daemon pid>,"version":2}.
// Error: "writer スレッドが終了しています" when the writer thread has ended.
std::expected<void, std::string> hello(wire::Writer& writer, const zuq_proto::MessageId& id);

// Serves the accepted socket until the client leaves or the connection fails. Returns nothing for
// a quiet end, or the text the connection thread logs after "zuq-ptyd: ".
std::expected<void, std::string> run(zuq::base::Fd socket,
                                     const std::shared_ptr<session::Sessions>& sessions);

}  // namespace zuq_ptyd::serve
