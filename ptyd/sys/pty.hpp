#pragma once

// The daemon's terminal layer: spawn a shell on a new
// pseudo-terminal and own the terminal as a Pty.
//
// Errors: PtyError for spawn_with; std::error_code for the other operations (system_category for
// operating-system errors; SysErrc::PtyClosed, "PTY は閉じています", for a closed master). Display
// them with zuq_sys::error_text (ptyd/sys/error.hpp).

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "ptyd/sys/error.hpp"
#include "ptyd/sys/handle.hpp"

namespace zuq_sys::pty {

struct SpawnOptions {
    // (name, value) pairs laid over the daemon's environment, in order: each removes every entry of
    // its name, then is appended.
    std::vector<std::pair<std::string, std::string>> env;
    // Login shell: argument zero is "-" + the base name of the shell text.
    bool login = false;
};

// The error of spawn_with.
class PtyError {
public:
    enum class Kind { Nul, OpenPty, Fork, Pipe };

    // `name` is "shell", "cwd" or "env" (static text).
    static PtyError nul(const char* name) noexcept { return PtyError(Kind::Nul, name, {}); }
    static PtyError open_pty(std::error_code ec) noexcept {
        return PtyError(Kind::OpenPty, "", ec);
    }
    static PtyError fork(std::error_code ec) noexcept { return PtyError(Kind::Fork, "", ec); }
    // The pipe through which the parent waits for the child to lead its own process group.
    static PtyError pipe(std::error_code ec) noexcept { return PtyError(Kind::Pipe, "", ec); }

    Kind kind() const noexcept { return kind_; }
    // For Nul: "shell", "cwd" or "env"; empty otherwise.
    std::string_view nul_name() const noexcept { return name_; }
    // For OpenPty, Fork and Pipe: the operating-system error; empty otherwise.
    std::error_code os_error() const noexcept { return error_; }

    // "{name} に NUL が含まれています", "openpty: {os error}", "fork: {os error}",
    // "pipe: {os error}".
    std::string text() const;

    friend bool operator==(const PtyError&, const PtyError&) = default;

private:
    PtyError(Kind kind, const char* name, std::error_code ec) noexcept
        : kind_(kind), name_(name), error_(ec) {}
    Kind kind_;
    std::string_view name_;
    std::error_code error_;
};

inline std::string to_string(const PtyError& error) {
    return error.text();
}

// One session's terminal: the master descriptor, the child's pid (leader of its own session and
// process group) and, once reaped, its exit code. Move-only. Releasing it (destructor) closes the
// master, then, when the child was never reaped, sends SIGTERM to the process group and hangs it
// up (hang_up), so that a shell that ignores SIGTERM ends too.
// Sessions hold it by std::shared_ptr<Pty>, behind the session's terminal lock.
class Pty {
public:
    Pty(Pty&& other) noexcept;
    Pty& operator=(Pty&& other) noexcept;
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    ~Pty();

    // SIGTERM to the process group unless the exit status is recorded; ESRCH counts as success.
    std::expected<void, std::error_code> kill();
    // TIOCSWINSZ on the master (zero pixel sizes; 0 rows/cols passed unchanged).
    // SysErrc::PtyClosed when the master is closed.
    std::expected<void, std::error_code> resize(std::uint16_t cols, std::uint16_t rows);
    // The exit code (exit status, or 128 + signal), or nullopt while the child runs.
    // waitpid(WNOHANG) retried on EINTR; other failures are returned and nothing is recorded.
    std::expected<std::optional<std::int32_t>, std::error_code> poll_exit();
    // A close-on-exec duplicate of the master numbered >= 3 (F_DUPFD_CLOEXEC), with the pid.
    // The terminal is made non-blocking (a flag of the open terminal, so the master's too): its
    // readers and writers wait with poll, and a writer can give up waiting for room.
    // SysErrc::PtyClosed when the master is closed.
    std::expected<PtyHandle, std::error_code> handle() const;

    // For the reader thread's reap loop: when no exit status is recorded,
    // killpg(pid, sig); failures are ignored. Does nothing when the status is recorded.
    void signal_group(int sig) noexcept;

    // Ends the process group the way a terminal that closes does: SIGHUP, then SIGCONT so that a
    // stopped member acts on it. Only when no exit status is recorded; failures are ignored.
    void hang_up() noexcept;

    pid_t pid() const noexcept { return pid_; }
    std::optional<std::int32_t> status() const noexcept { return status_; }
    // The master descriptor, or -1 when closed (only after being moved from).
    int master() const noexcept { return master_.get(); }

private:
    friend std::expected<Pty, PtyError> spawn_with(std::string_view, std::string_view,
                                                   std::uint16_t, std::uint16_t,
                                                   const SpawnOptions&);
    Pty(int master, pid_t pid) noexcept : master_(master), pid_(pid) {}
    void release() noexcept;

    std::optional<std::int32_t> status_;
    zuq::base::Fd master_;
    pid_t pid_ = 0;
};

// Starts `shell` (a path, or a bare name searched in the daemon's PATH) as a child on a new
// pseudo-terminal of `rows` x `cols`, in `cwd`, with the daemon's environment overlaid by
// `options.env`. Everything the child needs is built before the fork; the child only calls
// async-signal-safe system functions. Both ends of the terminal are close-on-exec from their
// creation, so a shell that another thread starts meanwhile never inherits them. Returns once the
// child leads its own session and process group; the returned Pty has no status.
std::expected<Pty, PtyError> spawn_with(std::string_view shell, std::string_view cwd,
                                        std::uint16_t cols, std::uint16_t rows,
                                        const SpawnOptions& options);

// The child's side, immediately after fork: setsid, TIOCSCTTY, dup2 to 0/1/2 (failure: _exit 127),
// close slave (> 2) and master, restore default signal dispositions and an empty signal mask,
// chdir (failure: _exit 126), exec (failure: _exit 127). When `shell` contains no "/", it is
// executed from `candidates` (the PATH search prepared before the fork: a null-terminated list of
// full paths, tried in order as execvp does, a file without "#!" line run by /bin/sh); otherwise
// `candidates` is not used. Never returns.
[[noreturn]] void child_exec(int slave, int master, const char* shell, std::size_t shell_len,
                             const char* cwd, char* const* argv, char* const* envp,
                             const char* const* candidates) noexcept;

}  // namespace zuq_sys::pty
