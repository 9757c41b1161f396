/*
 * Finds a service program, opens its log and starts it detached from the caller. Launching forks
 * twice: the middle process exits at once, and the grandchild sets up its descriptors and executes
 * the program. A close-on-exec pipe tells the caller the outcome, end of file meaning success and
 * an errno value meaning failure.
 */
#include "platform/xpc/launch.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace zuq::xpc {

namespace {

// Any function of this module: dladdr tells which loaded file holds it.
void anchor() {}

// A log past this size is started afresh, so that it never grows without bound.
constexpr off_t log_limit = 1 << 20;

// Moves `fd` above the standard descriptors (close-on-exec); async-signal-safe.
int above_standard(int fd) {
    // A negative descriptor passes through, and a failed fcntl returns -1, so the caller needs one
    // check for both.
    return fd >= 0 && fd <= STDERR_FILENO ? ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1) : fd;
}

// Closes every descriptor from `first` up to `last`; async-signal-safe.
void close_from(unsigned first, unsigned last, long open_max) {
    // An empty range is normal: when the report pipe is descriptor 3, the range below it runs from
    // 3 to 2.
    if (first > last) {
        return;
    }
    if (::close_range(first, last, 0) == 0) {
        return;
    }
    // Fallback for when close_range fails. The bound open_max matters because last may be
    // UINT_MAX.
    for (long fd = first; fd <= static_cast<long>(last) && fd < open_max; ++fd) {
        ::close(static_cast<int>(fd));
    }
}

}  // namespace

std::filesystem::path locate_service(std::string_view file_name) {
    const char* configured = std::getenv("ZUQ_XPC_SERVICE_PATH");
    if (configured != nullptr && configured[0] != '\0') {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(configured, ec);
        return ec ? std::filesystem::path(configured) : absolute;
    }
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::error_code ec;
    // Resolves symbolic links, so the service is looked for beside the real module and not beside
    // a link to it.
    std::filesystem::path module = std::filesystem::canonical(info.dli_fname, ec);
    if (ec) {
        return {};
    }
    return module.parent_path() / file_name;
}

base::Fd open_service_log(const ServiceFolder& folder, std::string_view service) {
    // O_NOFOLLOW makes the open fail if the log name is a symbolic link.
    base::Fd log(::openat(folder.fd.get(), log_name(service).c_str(),
                          O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    struct stat st {};
    // The size is checked only on opening, so a running service can exceed the limit. After
    // truncation O_APPEND puts the next write at the new end, and a failed truncation still leaves
    // a usable log.
    if (log && ::fstat(log.get(), &st) == 0 && st.st_size > log_limit) {
        [[maybe_unused]] int rc = ::ftruncate(log.get(), 0);
    }
    return log;
}

std::expected<void, std::string> launch_detached(const std::filesystem::path& executable,
                                                 const base::Fd& error_log) {
    if (executable.empty()) {
        return std::unexpected("no service executable");
    }
    // Everything the children use is prepared before fork: after it only async-signal-safe calls.
    std::error_code ec;
    // Made absolute because the grandchild changes to the root folder before executing it.
    const std::string path = std::filesystem::absolute(executable, ec).string();
    if (ec) {
        return std::unexpected(executable.string() + ": " + ec.message());
    }
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    base::Fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) {
        return std::unexpected(std::string("/dev/null: ") + std::strerror(errno));
    }
    rlimit files{};
    const long open_max = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                              ? static_cast<long>(files.rlim_cur)
                              : 65536;
    int report[2];
    // O_CLOEXEC carries the success signal: a successful exec closes the last write end, and the
    // caller reads end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    base::Fd report_read(report[0]);
    base::Fd report_write(report[1]);

    const pid_t child = ::fork();
    if (child < 0) {
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::setsid();
        // The second fork leaves the grandchild without a living parent, so the system adopts it,
        // and since it does not lead the session it cannot gain a controlling terminal by opening
        // one.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            ::_exit(grandchild < 0 ? 1 : 0);
        }
        // Blocked and ignored signals survive exec, so both are reset for the service.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) {
            ::signal(sig, SIG_DFL);
        }
        // The caller may have closed a standard descriptor, so that one of ours took its number.
        const int in = above_standard(null.get());
        const int err = above_standard(error_log ? error_log.get() : null.get());
        const int rep = above_standard(report_write.get());
        // dup2 clears close-on-exec on its copy, so the three standard descriptors stay open in
        // the program.
        if (in < 0 || err < 0 || rep < 0 || ::dup2(in, STDIN_FILENO) < 0 ||
            ::dup2(in, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
            const int error = errno;
            // Uses the original descriptor, as rep itself may be the one that failed.
            [[maybe_unused]] ssize_t n = ::write(report_write.get(), &error, sizeof(error));
            ::_exit(127);
        }
        // Nothing of the caller's stays open in the service but the report pipe, which closes
        // itself when the program is executed.
        close_from(STDERR_FILENO + 1, static_cast<unsigned>(rep) - 1, open_max);
        // Together the two calls spare only rep: if it is 7, they close 3 to 6 and everything from
        // 8 up.
        close_from(static_cast<unsigned>(rep) + 1, UINT_MAX, open_max);
        if (::chdir("/") == 0) {
            ::execv(argv[0], argv);
        }
        // Reached when either chdir or execv failed; errno still holds the reason.
        const int error = errno;
        [[maybe_unused]] ssize_t n = ::write(rep, &error, sizeof(error));
        ::_exit(127);
    }
    // The caller's own write end must go first, or the read below would never see end of file.
    report_write.reset();
    int status = 0;
    // Collects the middle process, which exits right after its fork, so no zombie remains.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    int err = 0;
    ssize_t n;
    do {
        n = ::read(report_read.get(), &err, sizeof(err));
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof(err))) {
        return std::unexpected(path + ": " + std::strerror(err));
    }
    // Covers a failed second fork, where nobody was left to write to the pipe.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected(path + ": could not start");
    }
    return {};
}

}  // namespace zuq::xpc
