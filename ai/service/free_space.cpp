#include "ai/service/free_space.hpp"

#include <sys/statvfs.h>

#include "platform/file_manager/file_manager.hpp"

namespace zuq::ai {

std::uint64_t freeBytes() {
    // On a fresh account the folder may not exist yet: measure the volume it will be made on.
    std::optional<std::filesystem::path> applicationSupport =
        platform::FileManager::defaultManager().applicationSupportDirectory();
    if (!applicationSupport) {
        return 0;
    }
    std::filesystem::path folder = std::move(*applicationSupport);
    for (;;) {
        struct statvfs fs {};
        if (::statvfs(folder.c_str(), &fs) == 0) {
            return std::uint64_t{fs.f_bavail} * fs.f_frsize;
        }
        if (!folder.has_relative_path()) {
            return 0;
        }
        folder = folder.parent_path();
    }
}

}  // namespace zuq::ai
