#include "platform/file_manager/file_manager.hpp"

#include <cstdlib>

namespace zuq::platform {

std::optional<std::filesystem::path> FileManager::applicationSupportDirectory() const {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(home) / "Library" / "Application Support";
}

const FileManager& FileManager::defaultManager() {
    static const FileManager instance;
    return instance;
}

}  // namespace zuq::platform
