#pragma once

// The folder an update is downloaded and unpacked in: hidden, beside the installed application,
// so that the new application can be renamed into the installed one's place. The object owns the
// folder and removes it, with everything in it, when it goes.

#include <expected>
#include <filesystem>
#include <string>

namespace zuq::update_framework {

class WorkFolder {
  public:
    // Makes "<parent>/.<name>.update-XXXXXX" for the application folder <parent>/<name>.
    static std::expected<WorkFolder, std::string> besideApplication(
        const std::filesystem::path& application);

    WorkFolder(WorkFolder&& other) noexcept;
    WorkFolder& operator=(WorkFolder&& other) noexcept;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder();

    const std::filesystem::path& path() const { return path_; }
    // The downloaded archive's place in the folder.
    std::filesystem::path archive() const { return path_ / "archive"; }

  private:
    explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
    void remove();

    std::filesystem::path path_;  // empty once moved from
};

}  // namespace zuq::update_framework
