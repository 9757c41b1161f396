/*
 * Builds the path from HOME only when that starts with a slash; an empty or relative value falls
 * back to the password database, then to "/".
 */
#include "ai/service/application_support.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zuq::ai {

std::filesystem::path applicationSupportFolder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* pw = ::getpwuid(::getuid());
        home = pw != nullptr && pw->pw_dir != nullptr ? pw->pw_dir : "/";
    }
    return std::filesystem::path(home) / "Library" / "Application Support";
}

}  // namespace zuq::ai
