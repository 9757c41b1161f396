#include "updater/framework/work_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace zuq::update_framework {

std::expected<WorkFolder, std::string> WorkFolder::besideApplication(
    const std::filesystem::path& application) {
    std::string name = ".";
    name += application.filename().string();
    name += ".update-XXXXXX";
    std::string pattern = (application.parent_path() / name).string();
    if (!::mkdtemp(pattern.data())) {
        return std::unexpected(std::string("cannot make a folder for the update: ") +
                               std::strerror(errno));
    }
    return WorkFolder(std::move(pattern));
}

WorkFolder::WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}

WorkFolder& WorkFolder::operator=(WorkFolder&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::exchange(other.path_, {});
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
}

}  // namespace zuq::update_framework
