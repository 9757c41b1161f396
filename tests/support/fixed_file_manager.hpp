#pragma once

// A file manager whose Application Support folder is the one given (or none), whatever HOME says.
// Link zuq_file_manager.

#include <filesystem>
#include <optional>

#include "platform/file_manager/file_manager.hpp"

namespace zuq::test {

class FixedFileManager : public platform::FileManager {
  public:
    explicit FixedFileManager(std::optional<std::filesystem::path> support)
        : support_(std::move(support)) {}
    std::optional<std::filesystem::path> applicationSupportDirectory() const override {
        return support_;
    }

  private:
    std::optional<std::filesystem::path> support_;
};

}  // namespace zuq::test
