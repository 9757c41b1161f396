#include "platform/xpc/launch.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/xpc/fd.hpp"

namespace zuq::xpc {

namespace {

// Any function of this module: dladdr tells which loaded file holds it.
void anchor() {}

}  // namespace

std::filesystem::path locate_service(std::string_view file_name) {
    const char* configured = std::getenv("ZUQ_XPC_SERVICE_PATH");
    if (configured != nullptr && configured[0] != '\0') {
        return configured;
    }
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&anchor), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::error_code ec;
    std::filesystem::path module = std::filesystem::canonical(info.dli_fname, ec);
    if (ec) {
        return {};
    }
    return module.parent_path() / file_name;
}

std::expected<void, std::string> launch_detached(const std::filesystem::path& executable) {
    if (executable.empty()) {
        return std::unexpected("no service executable");
    }
    // Everything the children use is prepared before fork: after it only async-signal-safe calls.
    const std::string path = executable.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    }
    Fd report_read(report[0]);
    Fd report_write(report[1]);

    const pid_t child = ::fork();
    if (child < 0) {
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            ::_exit(grandchild < 0 ? 1 : 0);
        }
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int sig = 1; sig < NSIG; ++sig) {
            ::signal(sig, SIG_DFL);
        }
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, STDIN_FILENO);
            ::dup2(null, STDOUT_FILENO);
            if (null > STDERR_FILENO) {
                ::close(null);
            }
        }
        ::chdir("/");
        ::execv(argv[0], argv);
        const int err = errno;
        [[maybe_unused]] ssize_t n = ::write(report[1], &err, sizeof(err));
        ::_exit(127);
    }
    report_write.reset();
    int status = 0;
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
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::unexpected(path + ": could not start");
    }
    return {};
}

}  // namespace zuq::xpc
