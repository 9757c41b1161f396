/*
 * Picks the user's service folder, makes it if it is missing and opens it once, then judges the
 * open descriptor instead of the path. The descriptor that passed the checks is the one returned,
 * so a folder put at the same path later is not what callers reach through it. Failures come back
 * as text for the caller to report. The path helpers build on the name helpers, so both forms of a
 * file's name stay in step.
 */
#include "platform/xpc/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/file_manager/file_manager.hpp"

namespace zuq::xpc {

namespace {

std::string os_error(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

// Makes `dir` (mode 0700) unless it exists; parents are made as needed, also with 0700.
std::expected<void, std::string> make_private(const std::filesystem::path& dir) {
    struct stat st {};
    // lstat does not follow links, so even a dangling link counts as existing here; service_folder
    // finds out what the last folder really is after opening it.
    if (::lstat(dir.c_str(), &st) == 0) {
        return {};
    }
    if (errno != ENOENT) {
        return std::unexpected(os_error(dir.string(), errno));
    }
    // The recursion ends at the first ancestor that exists. "/" is its own parent, which the
    // second test catches.
    if (dir.has_parent_path() && dir.parent_path() != dir) {
        if (auto made = make_private(dir.parent_path()); !made) {
            return made;
        }
    }
    // Another process may have made the folder since the lstat, so EEXIST counts as success.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(os_error(dir.string(), errno));
    }
    return {};
}

}  // namespace

std::expected<ServiceFolder, std::string> service_folder() {
    std::filesystem::path folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        folder = std::filesystem::path(runtime) / "zuq-xpc";
    } else {
        const auto support = platform::FileManager::defaultManager().applicationSupportDirectory();
        if (!support) {
            return std::unexpected("neither XDG_RUNTIME_DIR nor a home folder is known");
        }
        folder = *support / "ZUQ" / "xpc";
    }
    if (auto made = make_private(folder); !made) {
        return std::unexpected(made.error());
    }
    // O_NOFOLLOW with O_PATH opens a symbolic link itself, which the checks below then refuse.
    base::Fd fd(::open(folder.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        return std::unexpected(os_error(folder.string(), errno));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(os_error(folder.string(), errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        return std::unexpected(folder.string() + " is not a directory");
    }
    if (st.st_uid != ::getuid()) {
        return std::unexpected(folder.string() + " belongs to another user");
    }
    // Mode 0750 leaves 050 under this mask and is refused; 0700 leaves 0 and passes.
    if ((st.st_mode & 077) != 0) {
        return std::unexpected(folder.string() + " is open to other users");
    }
    return ServiceFolder{std::move(folder), std::move(fd)};
}

std::string socket_name(std::string_view service) {
    return std::string(service) + ".sock";
}

std::string lock_name(std::string_view service) {
    return std::string(service) + ".lock";
}

std::string log_name(std::string_view service) {
    return std::string(service) + ".log";
}

std::filesystem::path socket_path(const std::filesystem::path& folder, std::string_view service) {
    return folder / socket_name(service);
}

std::filesystem::path lock_path(const std::filesystem::path& folder, std::string_view service) {
    return folder / lock_name(service);
}

}  // namespace zuq::xpc
