#pragma once

// Where the user's files live. The default instance follows the environment; tests and hosts may
// hand in their own.

#include <filesystem>
#include <optional>

namespace zuq::platform {

class FileManager {
  public:
    virtual ~FileManager() = default;

    // The user's Application Support folder, "$HOME/Library/Application Support"; none when HOME
    // is unset or empty. Nothing is created or checked.
    virtual std::optional<std::filesystem::path> applicationSupportDirectory() const;

    // The instance that reads the process environment at every call. Safe to use from any
    // thread as long as nobody changes the environment meanwhile.
    static const FileManager& defaultManager();
};

}  // namespace zuq::platform
