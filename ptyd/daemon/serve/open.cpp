/*
 * Opens a terminal session in a fixed order: check the params and directory, spawn the shell,
 * insert its entry in the session table, start the reader behind a gate, queue the reply, then
 * open the gate. The table entry and the reader's pending state share one handle, terminal, writer
 * slot and backlog through shared pointers, so handlers that look a session up act on the same
 * objects the reader holds. A failure before the insert leaves the table unchanged.
 */
#include "ptyd/daemon/serve/open.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include "ptyd/daemon/serve/respond.hpp"
#include "ptyd/daemon/serve/session_id.hpp"
#include "ptyd/daemon/session.hpp"
#include "ptyd/daemon/session/error.hpp"
#include "ptyd/daemon/session/io.hpp"
#include "ptyd/proto/pty.hpp"

namespace zuq_ptyd::serve {
namespace {

using session::SessionError;

// A symlink to a directory passes because stat follows it. Without the NUL check, c_str() would
// end early and "/tmp\0x" would be tested as "/tmp".
bool is_directory(const std::string& path) {
    struct stat st{};
    // A path with a NUL byte names no file.
    return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::unexpected<MethodError> fail(const SessionError& error) {
    return std::unexpected(error.to_method_error());
}

}  // namespace

std::vector<std::pair<std::string, std::string>> shell_environment(std::string_view shell) {
    std::vector<std::pair<std::string, std::string>> env = {
        {"TERM", "xterm-256color"},
        {"COLORTERM", "truecolor"},
        {"TERM_PROGRAM", "ZUQ"},
        {"TERM_PROGRAM_VERSION", "0.1.66"},
        {"SHELL", std::string(shell)},
    };
    if (std::getenv("LANG") == nullptr && std::getenv("LC_ALL") == nullptr) {
        env.emplace_back("LANG", "en_US.UTF-8");
    }
    return env;
}

std::expected<void, MethodError> open(const zuq_proto::Request& request,
                                      const std::shared_ptr<wire::Writer>& writer,
                                      const std::shared_ptr<session::Sessions>& sessions,
                                      Connection& connection) {
    auto params = zuq_proto::PtyOpen::parse(request.params);
    if (!params) {
        return std::unexpected(bad_params(params.error()));
    }
    if (!is_directory(params->cwd)) {
        return fail(SessionError::Invalid{"作業ディレクトリがありません: " + params->cwd});
    }

    zuq_sys::pty::SpawnOptions options{.env = shell_environment(params->shell), .login = true};
    auto spawned = zuq_sys::pty::spawn_with(params->shell, params->cwd, params->cols, params->rows, options);
    options.env.clear();
    if (!spawned) {
        return fail(SessionError::Pty{spawned.error()});
    }
    // On failure the Pty is released on return: its master closes and, since the child was
    // never reaped, its process group gets SIGTERM.
    auto handle = spawned->handle();
    if (!handle) {
        return fail(SessionError::Io{handle.error()});
    }

    session::Entry entry{
        .start_cwd = params->cwd,
        .owner = params->owner,
        .handle = std::make_shared<zuq_sys::pty::PtyHandle>(std::move(*handle)),
        .pty = std::make_shared<session::Locked<zuq_sys::pty::Pty>>(std::move(*spawned)),
        .writer = std::make_shared<session::WriterSlot>(writer),
        .backlog = std::make_shared<session::Locked<Backlog>>(),
        .cols = params->cols,
        .rows = params->rows,
    };
    // These pointers are copied while entry is still intact; the insert below moves entry away, so
    // this must come first.
    session::Pending pending{
        .id = {},
        .handle = entry.handle,
        .pty = entry.pty,
        .writer = entry.writer,
        .backlog = entry.backlog,
        .sessions = sessions,
    };
    // Read now for the same reason: entry.handle is empty once entry has been moved into the
    // table.
    const pid_t pid = entry.handle->pid();

    {
        std::lock_guard lock(sessions->mutex);
        pending.id = new_session_id();
        sessions->entries.insert_or_assign(pending.id, std::move(entry));
    }
    // start() is given pending by move, so the id is copied out first for the rollback, the reply
    // and the opened set.
    const zuq_proto::PtySessionId id = pending.id;

    auto gate = session::Pending::start(std::move(pending));
    if (!gate) {
        // Undoes the insert above, so that no entry without a reader stays in the table.
        session::io::remove(*sessions, id);
        return fail(SessionError::Io{gate.error()});
    }

    // The reply carries an unsigned pid, so a negative one is sent as 0 instead of wrapping to a
    // huge number.
    auto replied = respond(request.id, *writer, zuq_proto::open_result(id, pid < 0 ? 0u : static_cast<std::uint32_t>(pid)));
    // Only an open whose reply was queued counts as opened by this connection; listing and
    // attaching later consult that set.
    if (replied) {
        connection.opened.insert(id);
    }
    // The reply is queued (or can never be): the reader may start now.
    gate->open();
    return replied;
}

}  // namespace zuq_ptyd::serve
