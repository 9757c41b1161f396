#include "ptyd/daemon/serve/run.hpp"

#include <unistd.h>

#include <optional>

#include "ptyd/daemon/connection.hpp"
#include "ptyd/daemon/serve/dispatch.hpp"
#include "ptyd/daemon/serve/open.hpp"
#include "ptyd/daemon/wire.hpp"
#include "ptyd/sys/error.hpp"

namespace zuq_ptyd::serve {

using zuq_proto::Method;
using zuq_proto::Request;
using zuq_proto::Value;

std::expected<void, std::string> hello(wire::Writer& writer, const zuq_proto::MessageId& id) {
    Value result = Value::object({{"app", "zuq-ptyd"},
                                  {"pid", static_cast<std::uint32_t>(::getpid())},
                                  {"version", zuq_proto::PROTOCOL_VERSION}});
    auto queued = writer.queue(zuq_proto::Frame{
        zuq_proto::PROTOCOL_VERSION, zuq_proto::Response{id, true, std::move(result), std::nullopt}});
    if (!queued) {
        return std::unexpected(zuq_sys::error_text(queued.error()));
    }
    return {};
}

namespace {

// How serving a connection ended: as the client left it, or why not.
using Ended = std::expected<void, std::string>;

const Request* as_request(const zuq_proto::Frame& frame) {
    return std::get_if<Request>(&frame.message);
}

// The text of a too-new protocol version, which is answered with 69 before the connection ends.
std::optional<std::string> version_refusal(const wire::ReadError& error) {
    const auto* frame = std::get_if<wire::ReadError::Frame>(&error.kind());
    if (frame && frame->error.is<zuq_proto::FrameError::Version>()) {
        return frame->error.to_string();
    }
    return std::nullopt;
}

// The first frame must be a "hello" request. None when the client was greeted; otherwise how the
// connection ends.
std::optional<Ended> greet(int socket, wire::Writer& writer, Connection& connection) {
    auto frame = wire::read_frame(socket);
    if (!frame) {
        if (frame.error().is<wire::ReadError::Closed>()) {
            return Ended{};
        }
        if (auto refusal = version_refusal(frame.error())) {
            (void)writer.error("", 69, *refusal);
            return Ended{};
        }
        return std::unexpected(frame.error().to_string());
    }
    const Request* request = as_request(*frame);
    if (!request || request->method != Method::Hello) {
        (void)writer.error("", 400, "最初のメッセージは hello です");
        return Ended{};
    }
    connection = Connection::with_owners(request->params);
    if (auto replied = hello(writer, request->id); !replied) {
        return replied;
    }
    return std::nullopt;
}

// Reads and handles requests until the connection ends.
Ended serve_requests(int socket, const std::shared_ptr<wire::Writer>& writer,
                      const std::shared_ptr<session::Sessions>& sessions, Connection& connection) {
    for (;;) {
        auto frame = wire::read_frame(socket);
        if (!frame) {
            if (frame.error().is<wire::ReadError::Closed>()) {
                return {};
            }
            if (auto refusal = version_refusal(frame.error())) {
                if (auto sent = writer->error("", 69, *refusal); !sent) {
                    return std::unexpected(zuq_sys::error_text(sent.error()));
                }
                return {};
            }
            return std::unexpected(frame.error().to_string());
        }
        const Request* request = as_request(*frame);
        if (!request) {
            continue;  // responses and events from a client mean nothing to the daemon
        }
        std::expected<void, MethodError> handled;
        switch (request->method) {
            case Method::Hello: {
                // A later hello widens the owner set; sessions opened here stay opened.
                Connection more = Connection::with_owners(request->params);
                connection.owners.merge(more.owners);
                if (auto replied = hello(*writer, request->id); !replied) {
                    return replied;
                }
                continue;
            }
            case Method::PtyOpen: handled = open(*request, writer, sessions, connection); break;
            default: handled = dispatch(*request, writer, sessions, connection); break;
        }
        if (!handled) {
            auto sent = writer->error(request->id, handled.error().code, handled.error().message);
            if (!sent) {
                return std::unexpected(zuq_sys::error_text(sent.error()));
            }
        }
    }
}

// Empties every slot that still holds this connection's writer; the sessions keep running and
// keep their output for the next client that takes them over.
void detach(session::Sessions& sessions, const std::shared_ptr<wire::Writer>& writer) {
    std::lock_guard table_lock(sessions.mutex);
    for (auto& [id, entry] : sessions.entries) {
        std::lock_guard slot_lock(entry.writer->mutex);
        if (entry.writer->value == writer) {
            entry.writer->value.reset();
        }
    }
}

}  // namespace

std::expected<void, std::string> run(zuq::base::Fd socket,
                                     const std::shared_ptr<session::Sessions>& sessions) {
    auto started = wire::Writer::start(socket.get());
    if (!started) {
        return std::unexpected(zuq_sys::error_text(started.error()));
    }
    std::shared_ptr<wire::Writer> writer = std::move(*started);
    Ended result;
    {
        Connection connection;
        auto ended = greet(socket.get(), *writer, connection);
        result = ended ? std::move(*ended) : serve_requests(socket.get(), writer, sessions, connection);
    }
    detach(*sessions, writer);
    writer->shutdown();
    writer.reset();
    socket.reset();
    return result;
}

}  // namespace zuq_ptyd::serve
