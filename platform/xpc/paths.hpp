#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zuq::xpc {

// Where the services of this user listen. The folder is "$XDG_RUNTIME_DIR/zuq-xpc" when
// XDG_RUNTIME_DIR is set and absolute, otherwise "$HOME/Library/Application Support/ZUQ/xpc". It is
// created with mode 0700 when missing; an existing one is used only when it is a real directory
// (not a symbolic link) owned by this user that no one else may enter (no group or other bits).
std::expected<std::filesystem::path, std::string> service_folder();

// "<folder>/<service name>.sock" and "<folder>/<service name>.lock".
std::filesystem::path socket_path(const std::filesystem::path& folder, std::string_view service);
std::filesystem::path lock_path(const std::filesystem::path& folder, std::string_view service);

}  // namespace zuq::xpc
