#pragma once

// The signal sets of a process as /proc/PID/status shows them. A signal that a process holds
// blocked stays pending there, so a test can tell afterwards whether it was sent at all.

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace zuq::test {

// A line "NAME:\t<hex mask>" (SigPnd, ShdPnd, SigBlk, ...) as a number; none when the process is
// gone.
inline std::optional<std::uint64_t> status_mask(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name + ":")) {
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
        }
    }
    return std::nullopt;
}

// Whether `signal` waits at the process, sent to it alone or to its whole group.
inline bool is_pending(pid_t pid, int signal) {
    const std::uint64_t bit = 1ull << (signal - 1);
    return ((status_mask(pid, "SigPnd").value_or(0) | status_mask(pid, "ShdPnd").value_or(0)) & bit) != 0;
}

}  // namespace zuq::test
