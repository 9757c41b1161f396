#pragma once

// Where the user's files live. The default instance follows the environment; tests and hosts may
// hand in their own.

#include <filesystem>
#include <optional>

namespace zuq::platform {

class FileManager {
  public:
    virtual ~FileManager() = default;

    // The user's Application Support folder, "Library/Application Support" in the home folder:
    // HOME when it is an absolute path, otherwise the home folder the password database holds for
    // the process's user (when that is absolute); none when neither is. Nothing is created or
    // checked.
    virtual std::optional<std::filesystem::path> applicationSupportDirectory() const;

    // The instance that reads the process environment at every call. Safe to use from any
    // thread as long as nobody changes the environment meanwhile.
    static const FileManager& defaultManager();
};

}  // namespace zuq::platform
