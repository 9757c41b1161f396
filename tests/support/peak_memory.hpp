#pragma once

// How much resident memory a piece of work needs at its peak, measured in a child process so
// that the test's own heap and threads do not blur the figure. Linux only: it resets the peak
// through /proc/self/clear_refs and reads VmHWM and VmRSS from /proc/self/status.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

namespace zuq::test {

namespace detail {

inline std::int64_t statusKiB(const char* field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field)) {
            return std::stoll(line.substr(std::string(field).size()));
        }
    }
    return -1;
}

}  // namespace detail

// The growth of the peak resident set over the resident set just before `work` ran, in bytes;
// none when the child could not be run or measured. `work` runs in a forked child: it must not
// need the parent's other threads.
inline std::optional<std::int64_t> peakGrowthBytes(const std::function<void()>& work) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        ::close(fds[0]);
        std::int64_t growth = -1;
        {
            std::ofstream("/proc/self/clear_refs") << "5";
            const std::int64_t before = detail::statusKiB("VmRSS:");
            work();
            const std::int64_t peak = detail::statusKiB("VmHWM:");
            if (before >= 0 && peak >= 0) {
                growth = (peak - before) * 1024;
            }
        }
        const auto written = ::write(fds[1], &growth, sizeof growth);
        ::_exit(written == sizeof growth ? 0 : 1);
    }
    ::close(fds[1]);
    std::int64_t growth = -1;
    const auto got = ::read(fds[0], &growth, sizeof growth);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != sizeof growth || growth < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return growth;
}

}  // namespace zuq::test
