#pragma once

// Where the update library keeps its files: the folder "ZUQ" in the user's Application Support
// folder.

#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/file_manager/file_manager.hpp"

namespace zuq::updater {

// <Application Support>/ZUQ/<name>; none when the file manager knows no Application Support
// folder. Nothing is created or checked.
inline std::optional<std::filesystem::path> dataFile(const platform::FileManager& fileManager,
                                                     std::string_view name) {
    auto support = fileManager.applicationSupportDirectory();
    if (!support) {
        return std::nullopt;
    }
    return *support / "ZUQ" / name;
}

}  // namespace zuq::updater
