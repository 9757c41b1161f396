#include "ptyd/sys/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"

namespace zuq_sys::pty {
namespace {

bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

// The daemon's environment as (name, value) pairs in its own order, read before the fork.
// Entries are raw bytes: an entry that is not valid UTF-8 passes through unchanged. An entry
// without "=" after its first byte is skipped.
std::vector<std::pair<std::string, std::string>> daemon_environment() {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        if (text.empty()) {
            continue;
        }
        std::size_t eq = text.find('=', 1);
        if (eq == std::string_view::npos) {
            continue;
        }
        pairs.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
    }
    return pairs;
}

// The PATH search of execvp, prepared before the fork: every directory of the daemon's PATH
// (the system's default search path when PATH is unset) joined with `name`; an empty directory
// means the current one (the name alone).
std::vector<std::string> path_candidates(std::string_view name) {
    std::vector<std::string> out;
    if (name.empty()) {
        return out;
    }
    const char* env_path = std::getenv("PATH");
    std::string_view path = env_path != nullptr ? std::string_view(env_path) : "/bin:/usr/bin";
    std::size_t start = 0;
    while (true) {
        std::size_t colon = path.find(':', start);
        std::string_view dir = path.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        std::string candidate;
        if (!dir.empty()) {
            candidate.append(dir);
            candidate.push_back('/');
        }
        candidate.append(name);
        out.push_back(std::move(candidate));
        if (colon == std::string_view::npos) {
            break;
        }
        start = colon + 1;
    }
    return out;
}

// Moves a close-on-exec descriptor to a number >= 3, so that the child's dup2 onto 0..2 and its
// closing of the master never touch each other even when the daemon's standard descriptors are
// closed. On failure the descriptor stays where it is.
int lift(int fd) {
    if (fd >= 3) {
        return fd;
    }
    int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) {
        return fd;
    }
    ::close(fd);
    return moved;
}

// openpty's work with close-on-exec set by the calls that create the two descriptors: the master
// from the multiplexer, the slave through the master (TIOCGPTPEER, or by its name on kernels
// without it). Neither becomes the caller's controlling terminal.
std::expected<std::pair<int, int>, std::error_code> open_terminal(std::uint16_t cols,
                                                                  std::uint16_t rows) {
    zuq::base::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master) {
        return std::unexpected(last_os_error());
    }
    if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
        return std::unexpected(last_os_error());
    }
    zuq::base::Fd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave && (errno == EINVAL || errno == ENOTTY)) {
        char name[128];
        if (::ptsname_r(master.get(), name, sizeof name) != 0) {
            return std::unexpected(last_os_error());
        }
        slave.reset(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    }
    if (!slave) {
        return std::unexpected(last_os_error());
    }
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(slave.get(), TIOCSWINSZ, &size) != 0) {
        return std::unexpected(last_os_error());
    }
    return std::pair{master.release(), slave.release()};
}

}  // namespace

std::string PtyError::text() const {
    switch (kind_) {
        case Kind::Nul:
            return std::string(name_) + " に NUL が含まれています";
        case Kind::OpenPty:
            return "openpty: " + error_text(error_);
        case Kind::Fork:
            return "fork: " + error_text(error_);
        case Kind::Pipe:
            return "pipe: " + error_text(error_);
    }
    return {};
}

Pty::Pty(Pty&& other) noexcept
    : status_(other.status_),
      master_(std::move(other.master_)),
      pid_(std::exchange(other.pid_, 0)) {}

Pty& Pty::operator=(Pty&& other) noexcept {
    if (this != &other) {
        release();
        status_ = other.status_;
        master_ = std::move(other.master_);
        pid_ = std::exchange(other.pid_, 0);
    }
    return *this;
}

Pty::~Pty() {
    release();
}

void Pty::release() noexcept {
    master_.reset();
    // pid 0 is a moved-from Pty: killpg(0) would signal the daemon's own group.
    if (!status_ && pid_ > 0) {
        ::killpg(pid_, SIGTERM);
        // Nobody is left to wait for a shell that ignores SIGTERM (an interactive one does).
        hang_up();
    }
    pid_ = 0;
}

std::expected<void, std::error_code> Pty::kill() {
    if (status_ || pid_ <= 0) {
        return {};
    }
    if (::killpg(pid_, SIGTERM) == 0 || errno == ESRCH) {
        return {};
    }
    return std::unexpected(last_os_error());
}

void Pty::signal_group(int sig) noexcept {
    if (!status_ && pid_ > 0) {
        ::killpg(pid_, sig);
    }
}

void Pty::hang_up() noexcept {
    signal_group(SIGHUP);
    signal_group(SIGCONT);
}

std::expected<void, std::error_code> Pty::resize(std::uint16_t cols, std::uint16_t rows) {
    if (!master_) {
        return std::unexpected(make_error_code(SysErrc::PtyClosed));
    }
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(master_.get(), TIOCSWINSZ, &size) != 0) {
        return std::unexpected(last_os_error());
    }
    return {};
}

std::expected<std::optional<std::int32_t>, std::error_code> Pty::poll_exit() {
    if (status_) {
        return status_;
    }
    if (pid_ <= 0) {
        // A moved-from Pty: waitpid(0) would reap any child of the daemon's group.
        return std::unexpected(os_error(ECHILD));
    }
    int wstatus = 0;
    pid_t got;
    do {
        got = ::waitpid(pid_, &wstatus, WNOHANG);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return std::unexpected(last_os_error());
    }
    if (got == 0) {
        return std::optional<std::int32_t>();
    }
    std::int32_t code;
    if (WIFEXITED(wstatus)) {
        code = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        code = 128 + WTERMSIG(wstatus);
    } else {
        code = wstatus;  // not reachable without WUNTRACED/WCONTINUED
    }
    status_ = code;
    return status_;
}

std::expected<PtyHandle, std::error_code> Pty::handle() const {
    if (!master_) {
        return std::unexpected(make_error_code(SysErrc::PtyClosed));
    }
    PtyHandle handle(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 3), pid_);
    if (handle.fd() < 0) {
        return std::unexpected(last_os_error());
    }
    const int flags = ::fcntl(handle.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(handle.fd(), F_SETFL, flags | O_NONBLOCK) != 0) {
        return std::unexpected(last_os_error());
    }
    return handle;
}

std::expected<Pty, PtyError> spawn_with(std::string_view shell, std::string_view cwd,
                                        std::uint16_t cols, std::uint16_t rows,
                                        const SpawnOptions& options) {
    // 1-2. C strings of the shell and the working directory.
    if (has_nul(shell)) {
        return std::unexpected(PtyError::nul("shell"));
    }
    const std::string shell_c(shell);
    if (has_nul(cwd)) {
        return std::unexpected(PtyError::nul("cwd"));
    }
    const std::string cwd_c(cwd);

    // 3. Argument zero and the argument vector.
    std::string arg0;
    if (options.login) {
        std::size_t slash = shell.rfind('/');
        std::string_view base = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
        arg0 = "-";
        arg0.append(base);
    } else {
        arg0 = shell_c;
    }
    if (has_nul(arg0)) {
        return std::unexpected(PtyError::nul("shell"));
    }
    std::vector<char*> argv{arg0.data(), nullptr};

    // 4. The daemon's environment overlaid by options.env.
    auto pairs = daemon_environment();
    for (const auto& [name, value] : options.env) {
        std::erase_if(pairs, [&](const auto& pair) { return pair.first == name; });
        pairs.emplace_back(name, value);
    }

    // 5. "name=value" C strings and the environment vector.
    std::vector<std::string> entries;
    entries.reserve(pairs.size());
    for (const auto& [name, value] : pairs) {
        std::string entry;
        entry.reserve(name.size() + 1 + value.size());
        entry.append(name).append("=").append(value);
        if (has_nul(entry)) {
            return std::unexpected(PtyError::nul("env"));
        }
        entries.push_back(std::move(entry));
    }
    std::vector<char*> envp;
    envp.reserve(entries.size() + 1);
    for (auto& entry : entries) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    // The PATH search for a bare shell name, prepared here since execvp may allocate.
    std::vector<std::string> candidates;
    if (shell.find('/') == std::string_view::npos) {
        candidates = path_candidates(shell);
    }
    std::vector<const char*> candidate_ptrs;
    candidate_ptrs.reserve(candidates.size() + 1);
    for (const auto& candidate : candidates) {
        candidate_ptrs.push_back(candidate.c_str());
    }
    candidate_ptrs.push_back(nullptr);

    // 6. A new terminal with the window size and the system's default settings; 7. both ends
    // close-on-exec from their creation: another thread may fork at any moment, and its shell
    // must not hold this terminal open.
    int master = -1;
    int slave = -1;
    if (auto opened = open_terminal(cols, rows); !opened) {
        return std::unexpected(PtyError::open_pty(opened.error()));
    } else {
        master = lift(opened->first);
        slave = lift(opened->second);
    }

    // The child's end of this pipe closes when it execs (or exits). Waiting for that below means
    // the child leads its own process group before anyone can signal it: a killpg right after
    // the spawn would otherwise miss a child that has not called setsid yet.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) {
        std::error_code ec = last_os_error();
        ::close(master);
        ::close(slave);
        return std::unexpected(PtyError::pipe(ec));
    }
    started[0] = lift(started[0]);
    started[1] = lift(started[1]);

    // 8. fork.
    pid_t pid = ::fork();
    if (pid < 0) {
        std::error_code ec = last_os_error();
        ::close(master);
        ::close(slave);
        ::close(started[0]);
        ::close(started[1]);
        return std::unexpected(PtyError::fork(ec));
    }
    if (pid == 0) {
        // 9. The child.
        child_exec(slave, master, shell_c.c_str(), shell_c.size(), cwd_c.c_str(), argv.data(),
                   envp.data(), candidate_ptrs.data());
    }
    // 10. The parent.
    ::close(slave);
    ::close(started[1]);
    char ignored;
    while (::read(started[0], &ignored, 1) < 0 && errno == EINTR) {
    }
    ::close(started[0]);
    return Pty(master, pid);
}

void child_exec(int slave, int master, const char* shell, std::size_t shell_len, const char* cwd,
                char* const* argv, char* const* envp, const char* const* candidates) noexcept {
    // Only async-signal-safe calls from here on: the parent may have other threads.
    if (::setsid() < 0) {
        ::_exit(127);
    }
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) {
        ::_exit(127);
    }
    for (int target = 0; target <= 2; ++target) {
        if (::dup2(slave, target) < 0) {
            ::_exit(127);
        }
    }
    if (slave > 2) {
        ::close(slave);
    }
    ::close(master);

    // Shells should start with the default signal dispositions and an empty mask, whatever the
    // daemon ignores (SIGPIPE) or blocks. Handlers are reset by exec; ignored signals are not.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) {
            continue;
        }
        struct sigaction old {};
        if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigemptyset(&dfl.sa_mask);
            ::sigaction(sig, &dfl, nullptr);
        }
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (::chdir(cwd) != 0) {
        ::_exit(126);
    }

    if (std::memchr(shell, '/', shell_len) != nullptr) {
        ::execve(shell, argv, envp);
        ::_exit(127);
    }
    // The PATH search as execvp does it: a file the system cannot execute by itself (no "#!"
    // line) is run by /bin/sh; go on past the errors that mean "not here".
    for (const char* const* candidate = candidates; *candidate != nullptr; ++candidate) {
        ::execve(*candidate, argv, envp);
        if (errno == ENOEXEC) {
            char* script_argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>(*candidate),
                                   nullptr};
            ::execve(script_argv[0], script_argv, envp);
        }
        switch (errno) {
            case EACCES:
            case ENOENT:
            case ESTALE:
            case ENOTDIR:
            case ENODEV:
            case ETIMEDOUT:
                continue;
            default:
                ::_exit(127);
        }
    }
    ::_exit(127);
}

}  // namespace zuq_sys::pty
