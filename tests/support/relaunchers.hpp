#pragma once

// Looks at relaunchers from outside, through /proc: which processes a test has forked, and whether
// one of them still waits for the application to end rather than having started the new one.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/read_file.hpp"

namespace zuq::test {

// The processes whose parent is this one, living or ended but not yet reaped.
inline std::vector<pid_t> childProcesses() {
    std::vector<pid_t> children;
    std::error_code error;
    for (std::filesystem::directory_iterator it("/proc", error), end; !error && it != end;
         it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // "pid (comm) state ppid ...": the name in parentheses may hold blanks.
        const std::string stat = readFile(it->path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (rest >> state >> parent && parent == ::getpid()) {
            children.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return children;
}

// The relauncher is blocked waiting, still the test's program: it has not started the new one.
inline bool waitingBeforeExec(pid_t relauncher) {
    const std::string proc = "/proc/" + std::to_string(relauncher);
    const std::string call = readFile(proc + "/syscall");
    std::error_code error;
    const auto exe = std::filesystem::read_symlink(proc + "/exe", error);
    // poll (7) or ppoll (271) on x86_64.
    return !error && exe == std::filesystem::read_symlink("/proc/self/exe") &&
           (call.starts_with("7 ") || call.starts_with("271 "));
}

}  // namespace zuq::test
