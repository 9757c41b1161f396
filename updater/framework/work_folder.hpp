#pragma once

// The folder an update is downloaded and unpacked in: hidden, beside the installed application,
// so that the new application can be renamed into the installed one's place. The object owns the
// folder and removes it, with everything in it, when it goes.
//
// While the object lives it holds a shared lock (flock) on the folder: that is how a starting
// updater tells the folder of a copy in the middle of its update from one that an ended run left
// behind.

#include <expected>
#include <filesystem>
#include <string>

#include "base/fd.hpp"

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
    WorkFolder(std::filesystem::path path, base::Fd lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}
    void remove();

    std::filesystem::path path_;  // empty once moved from
    base::Fd lock_;               // the folder, opened and locked shared until it is removed
};

// Removes the work folders that ended runs left beside `application`: folders (not links) named
// exactly ".<name>.update-" and six ASCII letters or digits, owned by this user, that no living
// WorkFolder holds. Nothing else there is touched.
void removeLeftoverWorkFolders(const std::filesystem::path& application);

}  // namespace zuq::update_framework
