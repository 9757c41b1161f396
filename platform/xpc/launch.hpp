#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "platform/xpc/paths.hpp"

namespace zuq::xpc {

// The executable a client starts for its service: the path in the environment variable
// ZUQ_XPC_SERVICE_PATH when it is set and not empty (a relative one taken from the current working
// folder), otherwise `file_name` in the folder of the module (shared library or program) that holds
// this code. Empty when neither can be found.
std::filesystem::path locate_service(std::string_view file_name);

// The service's log file "<service>.log" in `folder`, opened for appending (created with mode
// 0600, started afresh once it has grown past 1 MiB). Invalid when it cannot be opened.
base::Fd open_service_log(const ServiceFolder& folder, std::string_view service);

// Starts `executable` with no arguments as a daemon-like process: in a session of its own, not a
// child of the caller (so no one has to wait for it), in the root folder, with standard input and
// output on /dev/null, standard error on `error_log` (/dev/null when invalid), default signal
// handling and no other descriptor of the caller. Returns once the program has been executed, or
// the reason it could not.
std::expected<void, std::string> launch_detached(const std::filesystem::path& executable,
                                                 const base::Fd& error_log);

}  // namespace zuq::xpc
