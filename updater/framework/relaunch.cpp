#include "updater/framework/relaunch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/fd.hpp"

extern char** environ;

namespace zuq::update_framework {

namespace {

// The relauncher, between fork and exec: only async-signal-safe calls, nothing allocated.
[[noreturn]] void relauncher(int pidfd, const char* program, char* const argv[]) {
    sigset_t none;
    sigemptyset(&none);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &standard, nullptr);  // SIGKILL and SIGSTOP fail harmlessly
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    const int null = ::open("/dev/null", O_RDONLY);
    if (null < 0 || ::dup2(null, 0) < 0) {
        ::_exit(127);
    }
    if (null != 0) {
        ::close(null);
    }
    // Everything from 3 on goes, except the pidfd, which closes at exec.
    if (pidfd > 3) {
        ::close_range(3, static_cast<unsigned>(pidfd) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(pidfd) + 1, ~0U, 0);

    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    ::execve(program, argv, environ);
    ::_exit(127);
}

}  // namespace

std::expected<pid_t, std::string> relaunchAfter(pid_t process,
                                                const std::filesystem::path& executable) {
    // Checked here, where a failure can still be reported: the relauncher can only give up.
    if (::access(executable.c_str(), X_OK) != 0) {
        return std::unexpected("cannot start " + executable.string() + ": " +
                               std::strerror(errno));
    }
    // A pidfd is close-on-exec from its creation.
    base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process, 0)));
    if (!pidfd) {
        return std::unexpected("cannot watch the running application: " +
                               std::string(std::strerror(errno)));
    }
    std::string program = executable.string();
    char* argv[] = {program.data(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) {
        return std::unexpected("cannot start " + program + ": " + std::strerror(errno));
    }
    if (child == 0) {
        relauncher(pidfd.get(), program.c_str(), argv);
    }
    return child;
}

}  // namespace zuq::update_framework
