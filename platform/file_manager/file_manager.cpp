/*
 * Works out the Application Support path from HOME or, failing that, from the password database.
 * The path is only put together, and the outcome is not cached, so each call looks again.
 */
#include "platform/file_manager/file_manager.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zuq::platform {
namespace {

// The home folder the password database holds for the process's user, when it is absolute.
std::optional<std::filesystem::path> passwordHome() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() gives -1 when it has no figure to suggest; 4096 is then the start.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        // From 4096, eight doublings reach 1 MiB; an ERANGE at that size falls through to the test
        // below and yields none.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
            return std::nullopt;
        }
        // Copies the text, since pw_dir points into the local buffer.
        return std::filesystem::path(found->pw_dir);
    }
}

}  // namespace

std::optional<std::filesystem::path> FileManager::applicationSupportDirectory() const {
    std::optional<std::filesystem::path> home;
    if (const char* variable = std::getenv("HOME"); variable != nullptr && variable[0] == '/') {
        home = std::filesystem::path(variable);
    } else {
        home = passwordHome();
    }
    if (!home) {
        return std::nullopt;
    }
    return *home / "Library" / "Application Support";
}

const FileManager& FileManager::defaultManager() {
    static const FileManager instance;
    return instance;
}

}  // namespace zuq::platform
