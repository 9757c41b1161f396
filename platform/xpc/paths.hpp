#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace zuq::xpc {

// The folder where this user's services listen, checked and open.
struct ServiceFolder {
    std::filesystem::path path;
    base::Fd fd;  // the folder itself (O_PATH): sockets and files are reached through it
};

// The folder is "$XDG_RUNTIME_DIR/zuq-xpc" when XDG_RUNTIME_DIR is set and absolute, otherwise
// "ZUQ/xpc" in the user's Application Support folder (platform::FileManager). It is created with
// mode 0700 when missing; an existing one is used only when it is a real directory (not a symbolic
// link) owned by this user that no one else may enter (no group or other bits). The checks apply to
// the folder as opened, so they hold for everything reached through `fd`.
std::expected<ServiceFolder, std::string> service_folder();

// The names of a service's files in the folder: "<service>.sock", "<service>.lock" and
// "<service>.log" (the service's standard error).
std::string socket_name(std::string_view service);
std::string lock_name(std::string_view service);
std::string log_name(std::string_view service);

// The same files as paths in `folder`.
std::filesystem::path socket_path(const std::filesystem::path& folder, std::string_view service);
std::filesystem::path lock_path(const std::filesystem::path& folder, std::string_view service);

}  // namespace zuq::xpc
