#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zuq::xpc {

// The executable a client starts for its service: the path in the environment variable
// ZUQ_XPC_SERVICE_PATH when it is set and not empty, otherwise `file_name` in the folder of the
// module (shared library or program) that holds this code. Empty when neither can be found.
std::filesystem::path locate_service(std::string_view file_name);

// Starts `executable` with no arguments as a daemon-like process: in a session of its own, not a
// child of the caller (so no one has to wait for it), standard input and output on /dev/null and
// standard error inherited. Returns once the program has been executed, or the reason it could not.
std::expected<void, std::string> launch_detached(const std::filesystem::path& executable);

}  // namespace zuq::xpc
