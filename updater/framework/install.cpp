#include "updater/framework/install.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstring>

namespace zuq::update_framework {

namespace {

std::string failure(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

}  // namespace

std::expected<void, std::string> replaceFolder(const std::filesystem::path& installed,
                                               const std::filesystem::path& staged) {
    if (::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) {
        return {};
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        return std::unexpected(failure("cannot put the new application in place"));
    }
    // No exchange on this file system: two renames, the old folder kept until the new is in.
    std::filesystem::path old = staged;
    old += ".old";
    if (::rename(installed.c_str(), old.c_str()) != 0) {
        return std::unexpected(failure("cannot move the installed application aside"));
    }
    if (::rename(staged.c_str(), installed.c_str()) != 0) {
        const std::string why = failure("cannot put the new application in place");
        ::rename(old.c_str(), installed.c_str());
        return std::unexpected(why);
    }
    // The new application is in place; should this last rename fail, the old one stays at `old`.
    ::rename(old.c_str(), staged.c_str());
    return {};
}

}  // namespace zuq::update_framework
