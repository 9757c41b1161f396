#pragma once

// Starts an application's executable once the running application has ended, so that two copies
// never run at once. A relauncher process is forked now; it waits on the ended process's pidfd
// and only then replaces itself with the executable: a new session, no arguments, the caller's
// environment, standard input from /dev/null, standard output and error inherited (/dev/null in
// place of one that the caller had closed) and no other descriptor, every signal at its default
// and none blocked. No shell is involved.
//
// The relauncher is the caller's child; once the caller has ended the system adopts it (and the
// application it becomes) and reaps it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace zuq::update_framework {

// Forks the relauncher for `executable`, which starts once `process` has ended (any process this
// one may watch; usually its own), in `workingFolder` as that path reads then (a path into a
// replaced application leads into the new one), or in "/" when it is empty or cannot be entered.
// Returns the relauncher's id. Fails, with nothing started, when `process` cannot be watched, a
// relaunch is already arranged for it, or the relauncher cannot be made.
std::expected<pid_t, std::string> relaunchAfter(pid_t process,
                                                const std::filesystem::path& executable,
                                                const std::filesystem::path& workingFolder);

// Whether this process has made a relauncher that still waits for `process` to end: that
// process's application has been replaced, and the new one starts when it ends.
bool relaunchArranged(pid_t process);

// The working folder of `process` by the path that names it now; empty when no path does (it was
// removed) or it cannot be read.
std::filesystem::path workingFolderOf(pid_t process);

}  // namespace zuq::update_framework
