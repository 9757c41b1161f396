#pragma once

// The built zuq-ptyd program run as a child process, for end-to-end tests and benchmarks.
//
// The child gets a small environment of its own: PATH and the sanitizer settings are carried
// over from this process, everything else comes from the caller (HOME and ZUQ_DATA_DIR are
// absent unless given). Its standard error and standard output go to files in a folder the
// object owns, so nothing is lost when the child writes while nobody reads; no other descriptor
// of this process reaches it. The destructor kills the child by its pid (SIGKILL) and reaps it,
// also when a test fails half-way.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zuq::test {

using namespace std::chrono_literals;

class DaemonProcess {
public:
    struct Options {
        // Variables set in the child's environment (an empty value is set, not absent).
        std::map<std::string, std::string> env = {};
        // The child's working directory; this process's when empty.
        std::string cwd = {};
        // When set, the child drops to this user and group (and no supplementary groups) before
        // it runs the program; needs root.
        std::optional<uid_t> uid = {};
        std::optional<gid_t> gid = {};
        // The child starts with descriptors 0 to 2 closed, as a careless launcher leaves them;
        // nothing is captured then.
        bool standard_streams_closed = false;
        // Signals the child starts with ignored (an ignored disposition survives exec).
        std::vector<int> ignored_signals = {};
    };

    // Starts `binary`; throws std::system_error when the child cannot be forked.
    DaemonProcess(const std::string& binary, const Options& options);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Everything written to standard error (standard output) so far.
    std::string stderr_text() const;
    std::string stdout_text() const;

    // Waits until standard error holds `text`; false when the deadline passed or the child ended
    // without writing it.
    bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout = 60s);

    // Waits for the start line "zuq-ptyd: <socket_path>\n".
    bool wait_started(const std::string& socket_path, std::chrono::milliseconds timeout = 60s) {
        return wait_for_stderr("zuq-ptyd: " + socket_path + "\n", timeout);
    }

    // The exit status once the child has ended (128 + the signal number when a signal ended it),
    // or none when it still runs after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 60s);

    // True while the child has not ended (it is reaped here when it has).
    bool running();

    // The running child's threads and open descriptors, as /proc lists them.
    std::size_t threads() const;
    std::size_t descriptors() const;

    // Kills the child by its pid and reaps it; nothing when it has already been reaped.
    void stop();

private:
    bool reap(int options);

    TempDir files_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

}  // namespace zuq::test
