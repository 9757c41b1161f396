#pragma once

// The zuq-ptyd program: start-up, the accept loop and the socket watcher.
//
// Threads: the main thread accepts; one detached watcher checks the socket file every second; each
// accepted connection gets a detached thread running serve::run. The live-connection counter is
// the only state the watcher shares with them.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "ptyd/sys/unix.hpp"

namespace zuq_ptyd {

// Runs the daemon and returns its exit status: 0 when another daemon already serves, 1 when the
// socket path cannot be formed or bound. Once the accept loop runs it never returns; the process
// ends with status 0 from "shutdown" or from the watcher.
int run();

// Starts the detached watcher: once a second it compares the file at `socket_path` with `id`, and
// when the file is gone or another one while no connection is live, logs and ends the process with
// status 0. False when the thread cannot be started.
bool watch_socket(std::string socket_path, zuq_sys::unix::SocketId id,
                  std::shared_ptr<std::atomic<std::size_t>> live_connections);

// Opens descriptors 0 to 2 on /dev/null where they are closed, ignores SIGPIPE, restores SIGCHLD's
// default disposition, then runs the daemon; the process's exit status.
int main();

// Writes "zuq-ptyd: " + text + "\n" to standard error in one write.
void log_line(std::string_view text);

}  // namespace zuq_ptyd
