#include "updater/framework/relaunch.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/fd.hpp"

extern char** environ;

namespace zuq::update_framework {

namespace {

// A relaunch this process has arranged: the watched process and the pidfd its relauncher waits
// on, which tells when that process has ended.
struct Arranged {
    pid_t process;
    base::Fd pidfd;
};

// A claim to replace the application of `process`, with a pidfd of its own that tells when that
// process has ended.
struct Claim {
    std::uint64_t id;
    pid_t process;
    base::Fd pidfd;
    bool kept = false;
};

// Guards the arranged relaunches, the claims and the claims' ids.
std::mutex arrangedMutex;

// Kept to the process's end: a component may still ask while static objects are destroyed.
std::vector<Arranged>& arranged() {
    static auto* list = new std::vector<Arranged>;
    return *list;
}

std::vector<Claim>& claims() {
    static auto* list = new std::vector<Claim>;
    return *list;
}

std::uint64_t lastClaim = 0;

bool hasEnded(const base::Fd& pidfd) {
    pollfd watched{pidfd.get(), POLLIN, 0};
    int ready;
    while ((ready = ::poll(&watched, 1, 0)) < 0 && errno == EINTR) {
    }
    return ready != 0;
}

// With arrangedMutex held. Forgets the relaunches and claims whose process has ended, so that a
// later process with the same id is not taken for it.
void forgetEndedLocked() {
    std::erase_if(arranged(), [](const Arranged& a) { return hasEnded(a.pidfd); });
    std::erase_if(claims(), [](const Claim& c) { return hasEnded(c.pidfd); });
}

// With arrangedMutex held.
bool arrangedLocked(pid_t process) {
    forgetEndedLocked();
    const auto& list = arranged();
    return std::any_of(list.begin(), list.end(),
                       [&](const Arranged& a) { return a.process == process; });
}

// A pidfd for `process`, close-on-exec from its creation and above the standard descriptors: a
// caller with one of them closed would otherwise get it in that place, where the relauncher puts
// /dev/null.
std::expected<base::Fd, std::string> watch(pid_t process) {
    const auto failed = [] {
        return std::unexpected("cannot watch the running application: " +
                               std::string(std::strerror(errno)));
    };
    base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, process, 0)));
    if (!pidfd) {
        return failed();
    }
    if (pidfd.get() <= STDERR_FILENO) {
        base::Fd above(::fcntl(pidfd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!above) {
            return failed();
        }
        pidfd = std::move(above);
    }
    return pidfd;
}

// The relauncher, between fork and exec: only async-signal-safe calls, nothing allocated.
[[noreturn]] void relauncher(int pidfd, const char* program, char* const argv[],
                             const char* workingFolder) {
    sigset_t none;
    sigemptyset(&none);
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        ::sigaction(signal, &standard, nullptr);  // SIGKILL and SIGSTOP fail harmlessly
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setsid();
    // /dev/null above the standard descriptors, whatever the caller left open, so that it can be
    // put in their places.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0 && null <= STDERR_FILENO) {
        null = ::fcntl(null, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    }
    if (null < 0 || ::dup2(null, STDIN_FILENO) < 0) {
        ::_exit(127);
    }
    // Standard output and error stay the caller's; one that the caller had closed (or that would
    // close at exec) becomes /dev/null, so that the application never writes into whatever it
    // opens first.
    for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
        const int flags = ::fcntl(stream, F_GETFD);
        if ((flags < 0 || (flags & FD_CLOEXEC) != 0) && ::dup2(null, stream) < 0) {
            ::_exit(127);
        }
    }
    // Everything from 3 on goes, except the pidfd, which closes at exec.
    if (pidfd > 3) {
        ::close_range(3, static_cast<unsigned>(pidfd) - 1, 0);
    }
    ::close_range(static_cast<unsigned>(pidfd) + 1, ~0U, 0);

    pollfd ended{pidfd, POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
    // The folder's path is looked up only now: inside the replaced application it leads into the
    // new one.
    if (*workingFolder == '\0' || ::chdir(workingFolder) != 0) {
        [[maybe_unused]] const int ignored = ::chdir("/");
    }
    ::execve(program, argv, environ);
    ::_exit(127);
}

}  // namespace

std::expected<pid_t, std::string> relaunchAfter(pid_t process,
                                                const std::filesystem::path& executable,
                                                const std::filesystem::path& workingFolder) {
    // Checked here, where a failure can still be reported: the relauncher can only give up.
    if (::access(executable.c_str(), X_OK) != 0) {
        return std::unexpected("cannot start " + executable.string() + ": " +
                               std::strerror(errno));
    }
    // Held throughout, so that two callers cannot both arrange a relaunch of one process.
    std::lock_guard lock(arrangedMutex);
    if (arrangedLocked(process)) {
        return std::unexpected(std::string("the application is already set to start anew"));
    }
    auto watched = watch(process);
    if (!watched) {
        return std::unexpected(watched.error());
    }
    base::Fd pidfd = std::move(*watched);
    std::string program = executable.string();
    const std::string folder = workingFolder.string();
    char* argv[] = {program.data(), nullptr};
    const pid_t child = ::fork();
    if (child < 0) {
        return std::unexpected("cannot start " + program + ": " + std::strerror(errno));
    }
    if (child == 0) {
        relauncher(pidfd.get(), program.c_str(), argv, folder.c_str());
    }
    arranged().push_back({process, std::move(pidfd)});
    return child;
}

std::expected<InstallClaim, InstallClaim::Refused> InstallClaim::take(pid_t process) {
    // Held throughout, so that of two callers exactly one finds the claim free.
    std::lock_guard lock(arrangedMutex);
    const bool claimed = arrangedLocked(process) ||
                         std::any_of(claims().begin(), claims().end(),
                                     [&](const Claim& c) { return c.process == process; });
    if (claimed) {
        return std::unexpected(Refused{
            Refusal::taken, "the application is being or has been replaced by another update"});
    }
    auto pidfd = watch(process);
    if (!pidfd) {
        return std::unexpected(Refused{Refusal::cannotWatch, pidfd.error()});
    }
    const std::uint64_t id = ++lastClaim;
    claims().push_back(Claim{id, process, std::move(*pidfd)});
    return InstallClaim(id);
}

InstallClaim::InstallClaim(InstallClaim&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

InstallClaim::~InstallClaim() {
    if (id_ == 0) {
        return;
    }
    std::lock_guard lock(arrangedMutex);
    std::erase_if(claims(), [&](const Claim& c) { return c.id == id_ && !c.kept; });
}

void InstallClaim::keep() {
    std::lock_guard lock(arrangedMutex);
    for (auto& claim : claims()) {
        if (claim.id == id_) {
            claim.kept = true;
        }
    }
}

bool relaunchArranged(pid_t process) {
    std::lock_guard lock(arrangedMutex);
    return arrangedLocked(process);
}

std::filesystem::path workingFolderOf(pid_t process) {
    const std::string link = "/proc/" + std::to_string(process) + "/cwd";
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink(link, error);
    // A removed folder still reads as its last path (with " (deleted)" after it): only a path
    // that names the very folder counts.
    struct stat named {};
    struct stat actual {};
    if (error || !path.is_absolute() || ::stat(path.c_str(), &named) != 0 ||
        ::stat(link.c_str(), &actual) != 0 || named.st_dev != actual.st_dev ||
        named.st_ino != actual.st_ino) {
        return {};
    }
    return path;
}

}  // namespace zuq::update_framework
