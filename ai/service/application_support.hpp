#pragma once

#include <filesystem>

namespace zuq::ai {

// The user's application-support folder, "$HOME/Library/Application Support" (the home folder
// from the password database when HOME is unset or not absolute). It may not exist yet.
std::filesystem::path applicationSupportFolder();

}  // namespace zuq::ai
