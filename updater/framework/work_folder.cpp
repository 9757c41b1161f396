#include "updater/framework/work_folder.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

namespace zuq::update_framework {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".update-";
constexpr std::size_t kRandomLength = 6;  // the XXXXXX that mkdtemp fills in

std::string prefixFor(const fs::path& application) {
    std::string prefix = ".";
    prefix += application.filename().string();
    prefix += kSuffix;
    return prefix;
}

bool isWorkFolderName(std::string_view name, std::string_view prefix) {
    return name.size() == prefix.size() + kRandomLength && name.starts_with(prefix) &&
           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                  (c >= '0' && c <= '9');
                       });
}

base::Fd openFolder(const fs::path& path) {
    return base::Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

std::expected<WorkFolder, std::string> WorkFolder::besideApplication(
    const fs::path& application) {
    std::string pattern = (application.parent_path() / (prefixFor(application) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        return std::unexpected(std::string("cannot make a folder for the update: ") +
                               std::strerror(errno));
    }
    // Made, then locked: an updater starting in between may take it for a leftover and remove
    // it. The folder counts as ours only when, locked, it is still the one at its path.
    base::Fd lock = openFolder(pattern);
    struct stat held {};
    struct stat named {};
    if (!lock || ::flock(lock.get(), LOCK_SH | LOCK_NB) != 0 || ::fstat(lock.get(), &held) != 0 ||
        ::stat(pattern.c_str(), &named) != 0 || held.st_dev != named.st_dev ||
        held.st_ino != named.st_ino) {
        const std::string why = std::strerror(errno);
        ::rmdir(pattern.c_str());  // still empty, when it is there at all
        return std::unexpected("cannot hold the folder for the update: " + why);
    }
    return WorkFolder(std::move(pattern), std::move(lock));
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
        lock_ = std::move(other.lock_);
    }
    return *this;
}

WorkFolder::~WorkFolder() {
    remove();
}

void WorkFolder::remove() {
    if (!path_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        path_.clear();
    }
    lock_.reset();  // only now: while the folder is there, nobody else takes it
}

void removeLeftoverWorkFolders(const fs::path& application) {
    const std::string prefix = prefixFor(application);
    // Gathered first, so that nothing is removed from the folder while it is read.
    std::vector<fs::path> named;
    std::error_code error;
    for (fs::directory_iterator it(application.parent_path(), error), end; !error && it != end;
         it.increment(error)) {
        if (isWorkFolderName(it->path().filename().string(), prefix)) {
            named.push_back(it->path());
        }
    }
    for (const auto& path : named) {
        // A link or a file of that name is none of ours, and neither is another user's folder.
        base::Fd folder = openFolder(path);
        struct stat status {};
        if (!folder || ::fstat(folder.get(), &status) != 0 || status.st_uid != ::geteuid()) {
            continue;
        }
        // A copy of the application in the middle of its own update holds its folder locked.
        if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
            continue;
        }
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
}

}  // namespace zuq::update_framework
