/*
 * Runs a program through fork and execve, with its output captured in files, and follows it until
 * it ends. The constructor prepares strings, descriptors and settings before the fork, so the
 * child has only system calls left to make. reap() is the one place that collects the child and
 * fills status_; running(), wait_exit(), wait_for_stderr() and stop() go through it, so a
 * collected pid is not waited for or signalled again. The timed waits poll every 5 ms, and status_
 * has no lock.
 */
#include "tests/support/daemon_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/file.hpp"

extern char** environ;

namespace zuq::test {

namespace {

// A file that cannot be read counts as empty, so callers that poll simply look again.
std::string read_file(const std::filesystem::path& path) {
    return zuq::base::read_file(path, SIZE_MAX).value_or("");
}

// Carried over from this process so that a sanitizer build of the daemon behaves like the test.
constexpr const char* kInherited[] = {"PATH",         "ASAN_OPTIONS", "UBSAN_OPTIONS",
                                      "LSAN_OPTIONS", "TSAN_OPTIONS"};

// Errors go to `ec` instead of being thrown: a /proc folder that is gone because the child was
// reaped gives 0.
std::size_t count_entries(const std::string& dir) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        ++n;
    }
    return n;
}

}  // namespace

DaemonProcess::DaemonProcess(const std::string& binary, const Options& options) {
    std::map<std::string, std::string> env;
    for (const char* name : kInherited) {
        if (const char* value = std::getenv(name)) {
            env[name] = value;
        }
    }
    // Applied after the inherited names, so a PATH given by the caller replaces this process's.
    for (const auto& [name, value] : options.env) {
        env[name] = value;
    }
    std::vector<std::string> env_strings;
    for (const auto& [name, value] : env) {
        env_strings.push_back(name + "=" + value);
    }
    // Pointers are taken only once env_strings is complete, since growing that vector could move
    // the strings. It must stay alive and unchanged until the execve.
    std::vector<char*> envp;
    for (auto& s : env_strings) {
        envp.push_back(s.data());
    }
    envp.push_back(nullptr);
    std::string program = binary;
    char* argv[] = {program.data(), nullptr};

    const std::string err_path = files_ / "stderr";
    const std::string out_path = files_ / "stdout";
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (err < 0 || out < 0 || null < 0) {
        // Saved first, because the close() calls may overwrite errno; closing a -1 merely fails.
        int e = errno;
        ::close(err);
        ::close(out);
        ::close(null);
        throw std::system_error(e, std::generic_category(), "daemon output files");
    }

    // Plain copies made before the fork, so the child need not touch the options or allocate
    // memory.
    const char* cwd = options.cwd.empty() ? nullptr : options.cwd.c_str();
    const bool drop = options.uid.has_value();
    const bool closed = options.standard_streams_closed;
    const std::vector<int> ignored = options.ignored_signals;
    const uid_t uid = options.uid.value_or(0);
    // Without a gid the group takes the user's number: uid 1000 alone gives gid 1000. A gid
    // without a uid has no effect, since `drop` depends on the uid.
    const gid_t gid = options.gid.value_or(options.uid.value_or(0));

    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here to execve.
        if (closed) {
            ::close_range(0, ~0U, 0);
        } else if (::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
            ::_exit(126);
        }
        // The daemon starts with the three standard descriptors only, whatever this process has
        // open, so that what its shells inherit is the daemon's doing.
        ::close_range(3, ~0U, 0);
        for (int sig : ignored) {
            ::signal(sig, SIG_IGN);
        }
        // Setup failures exit with 126 and a failed execve with 127. The constructor does not
        // report them; they appear later as the status from wait_exit().
        if (cwd && ::chdir(cwd) != 0) {
            ::_exit(126);
        }
        // The order matters: once setuid() has given up root, the process may no longer change its
        // groups.
        if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
            ::_exit(126);
        }
        ::execve(program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    const int fork_errno = errno;
    ::close(err);
    ::close(out);
    ::close(null);
    if (pid_ < 0) {
        throw std::system_error(fork_errno, std::generic_category(), "fork");
    }
}

DaemonProcess::~DaemonProcess() { stop(); }

std::string DaemonProcess::stderr_text() const { return read_file(files_ / "stderr"); }

std::string DaemonProcess::stdout_text() const { return read_file(files_ / "stdout"); }

// `options` goes to waitpid(): WNOHANG asks and returns at once, 0 blocks until the child ends.
bool DaemonProcess::reap(int options) {
    // A child can be collected only once, and its pid may belong to another process afterwards.
    if (status_) {
        return true;
    }
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &status, options);
    } while (r < 0 && errno == EINTR);
    // Covers both 0, when WNOHANG finds the child still running, and -1 for an error.
    if (r != pid_) {
        return false;
    }
    // An exit with 3 gives 3 and an end by SIGKILL (9) gives 137, which looks the same as a plain
    // exit with 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
}

bool DaemonProcess::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (stderr_text().find(text) != std::string::npos) {
            return true;
        }
        // Whatever it wrote before ending is in the file already.
        if (!running()) {
            // Read again, because the text may have arrived between the first look and the child's
            // end.
            return stderr_text().find(text) != std::string::npos;
        }
        // Checked after the look at the file, so a timeout of zero still looks once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::optional<int> DaemonProcess::wait_exit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!reap(WNOHANG)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

bool DaemonProcess::running() { return !reap(WNOHANG); }

std::size_t DaemonProcess::threads() const {
    return count_entries("/proc/" + std::to_string(pid_) + "/task");
}

std::size_t DaemonProcess::descriptors() const {
    return count_entries("/proc/" + std::to_string(pid_) + "/fd");
}

void DaemonProcess::stop() {
    // Makes repeated calls harmless, as when a test stops the child and the destructor follows.
    if (pid_ <= 0 || status_) {
        return;
    }
    ::kill(pid_, SIGKILL);
    // Blocks without a time limit, relying on SIGKILL being impossible to catch or ignore.
    reap(0);
}

}  // namespace zuq::test
