/*
 * Wraps a handler's result in a success response under the request's id and queues it as a
 * protocol frame; when queueing fails, the caller gets a 502 carrying the error's text.
 */
#include "ptyd/daemon/serve/respond.hpp"

#include "ptyd/sys/error.hpp"

namespace zuq_ptyd::serve {

std::expected<void, MethodError> respond(const std::string& id, wire::Writer& writer,
                                         zuq_proto::Value result) {
    zuq_proto::Response response{.id = id, .ok = true, .result = std::move(result), .error = std::nullopt};
    auto queued = writer.queue(zuq_proto::Frame{.version = zuq_proto::PROTOCOL_VERSION, .message = std::move(response)});
    if (!queued) {
        return std::unexpected(MethodError{zuq_sys::error_text(queued.error()), 502});
    }
    return {};
}

}  // namespace zuq_ptyd::serve
