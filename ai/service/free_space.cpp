#include "ai/service/free_space.hpp"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace zuq::ai {

std::uint64_t freeBytes() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* pw = ::getpwuid(::getuid());
        home = pw != nullptr ? pw->pw_dir : "/";
    }
    std::filesystem::path folder = std::filesystem::path(home) / "Library" / "Application Support";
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
