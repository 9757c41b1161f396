#include "ptyd/daemon/serve/dispatch.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "ptyd/daemon/serve/respond.hpp"
#include "ptyd/daemon/session/attach.hpp"
#include "ptyd/daemon/session/error.hpp"
#include "ptyd/daemon/session/io.hpp"
#include "ptyd/daemon/session/list.hpp"
#include "ptyd/proto/pty.hpp"

namespace zuq_ptyd::serve {

using zuq_proto::Method;
using zuq_proto::Request;
using zuq_proto::Value;
using session::SessionError;

namespace {

using Result = std::expected<void, MethodError>;

Result failed(const SessionError& error) { return std::unexpected(error.to_method_error()); }

Result place_input(const Request& request, wire::Writer& writer, session::Sessions& sessions) {
    auto form = zuq_proto::parse_place_input(request.params);
    if (!form) {
        return std::unexpected(bad_params(form.error()));
    }
    std::expected<void, SessionError> written;
    if (auto* reply = std::get_if<zuq_proto::PtyReply>(&*form)) {
        written = session::io::reply(sessions, reply->session, reply->reply);
    } else if (auto* key = std::get_if<zuq_proto::PtyKeyInput>(&*form)) {
        written = session::io::reply(sessions, key->session, key->data);
    } else {
        const auto& text = std::get<zuq_proto::PtyPlaceInput>(*form);
        written = session::io::place_input(sessions, text.session, text.text.text());
    }
    if (!written) {
        return failed(written.error());
    }
    return respond(request.id, writer, Value::object());
}

Result resize(const Request& request, wire::Writer& writer, session::Sessions& sessions) {
    auto params = zuq_proto::PtyResize::parse(request.params);
    if (!params) {
        return std::unexpected(bad_params(params.error()));
    }
    std::shared_ptr<session::Locked<zuq_sys::pty::Pty>> pty;
    {
        std::lock_guard table_lock(sessions.mutex);
        auto it = sessions.entries.find(params->session);
        if (it == sessions.entries.end()) {
            return failed(SessionError::NotFound{});
        }
        pty = it->second.pty;
    }
    {
        std::lock_guard terminal_lock(pty->mutex);
        if (auto resized = pty->value.resize(params->cols, params->rows); !resized) {
            return failed(SessionError::Io{resized.error()});
        }
    }
    {
        // The session may have been closed meanwhile; then there is nothing to record.
        std::lock_guard table_lock(sessions.mutex);
        auto it = sessions.entries.find(params->session);
        if (it != sessions.entries.end()) {
            it->second.cols = params->cols;
            it->second.rows = params->rows;
        }
    }
    return respond(request.id, writer, Value::object());
}

// How long a closed session's shell has to end on SIGTERM before it is hung up, and how often
// that is looked at meanwhile.
constexpr auto CLOSE_GRACE = std::chrono::milliseconds(100);
constexpr auto CLOSE_GRACE_POLL = std::chrono::milliseconds(5);

// After SIGTERM: unless the session's reader has reaped the child within the grace period, hang
// the process group up as a closing terminal does. An interactive shell ignores SIGTERM but not
// SIGHUP; without this it would keep its reader thread, terminal and backlog for good.
void hang_up_unless_ended(session::Locked<zuq_sys::pty::Pty>& pty) {
    const auto deadline = std::chrono::steady_clock::now() + CLOSE_GRACE;
    for (;;) {
        {
            std::lock_guard terminal_lock(pty.mutex);
            if (pty.value.status()) {
                return;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(CLOSE_GRACE_POLL);
    }
    std::lock_guard terminal_lock(pty.mutex);
    pty.value.hang_up();
}

Result close(const Request& request, wire::Writer& writer, session::Sessions& sessions,
             Connection& connection) {
    auto params = zuq_proto::PtyClose::parse(request.params);
    if (!params) {
        return std::unexpected(bad_params(params.error()));
    }
    std::shared_ptr<session::Locked<zuq_sys::pty::Pty>> pty;
    std::expected<void, std::error_code> killed;
    {
        // Removal and the exit poll's removal both happen under the table lock, so exactly one
        // of them finds the entry: either this close succeeds or the session reports its exit.
        std::lock_guard table_lock(sessions.mutex);
        auto node = sessions.entries.extract(params->session);
        if (node.empty()) {
            return failed(SessionError::NotFound{});
        }
        pty = node.mapped().pty;
        std::lock_guard terminal_lock(pty->mutex);
        killed = pty->value.kill();
    }
    if (!killed) {
        return failed(SessionError::Io{killed.error()});
    }
    connection.opened.erase(params->session);
    // The reply goes first: the wait below holds up only this connection's next request.
    auto replied = respond(request.id, writer, Value::object());
    hang_up_unless_ended(*pty);
    return replied;
}

Result list(const Request& request, const std::shared_ptr<wire::Writer>& writer,
            session::Sessions& sessions, Connection& connection) {
    zuq_proto::PtyList result;
    {
        std::lock_guard table_lock(sessions.mutex);
        result.sessions = session::list::list_infos(sessions, connection.owners, connection.opened);
    }
    if (auto replied = respond(request.id, *writer, result.to_json()); !replied) {
        return replied;
    }
    session::attach::attach_for(sessions, writer, connection.owners, connection.opened);
    return {};
}

Result shutdown(const Request& request, wire::Writer& writer) {
    if (auto replied = respond(request.id, writer, Value::object()); !replied) {
        return replied;
    }
    writer.shutdown();
    // Sessions are neither closed nor signalled: their shells lose their terminals with the
    // process. _Exit skips static destructors that other threads may still be using.
    std::_Exit(0);
}

}  // namespace

std::expected<void, MethodError> dispatch(const Request& request,
                                          const std::shared_ptr<wire::Writer>& writer,
                                          const std::shared_ptr<session::Sessions>& sessions,
                                          Connection& connection) {
    switch (request.method) {
        case Method::PtyPlaceInput: return place_input(request, *writer, *sessions);
        case Method::PtyResize: return resize(request, *writer, *sessions);
        case Method::PtyClose: return close(request, *writer, *sessions, connection);
        case Method::PtyList: return list(request, writer, *sessions, connection);
        case Method::Shutdown: return shutdown(request, *writer);
        default: return std::unexpected(MethodError{"この版の ptyd では未実装です", 501});
    }
}

}  // namespace zuq_ptyd::serve
