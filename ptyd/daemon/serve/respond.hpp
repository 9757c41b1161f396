#pragma once

// serve::respond: queues a handler's successful reply {id, ok true, result} on the connection's
// writer. Fails with 502 "writer スレッドが終了しています" when the writer thread has ended.

#include <expected>
#include <string>

#include "ptyd/daemon/serve/error.hpp"
#include "ptyd/daemon/writer.hpp"
#include "ptyd/proto/messages.hpp"

namespace zuq_ptyd::serve {

std::expected<void, MethodError> respond(const std::string& id, wire::Writer& writer,
                                         zuq_proto::Value result);

}  // namespace zuq_ptyd::serve
