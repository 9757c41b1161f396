#pragma once

// Starts an application's executable as a process of its own: a new session, no arguments, the
// caller's environment, standard input from /dev/null, standard output and error inherited and no
// other descriptor. No shell is involved.
//
// The new process stays the caller's child until the caller exits (which it is about to do when it
// relaunches); then the system adopts and reaps it.

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace zuq::update_framework {

std::expected<pid_t, std::string> launchDetached(const std::filesystem::path& executable);

}  // namespace zuq::update_framework
