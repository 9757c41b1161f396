#pragma once

// Puts a staged application folder in the place of the installed one, atomically: at every moment
// the installed path names either the whole old application or the whole new one.

#include <expected>
#include <filesystem>
#include <string>

namespace zuq::update_framework {

// Exchanges `staged` and `installed` (both folders on one file system); afterwards `installed`
// holds the new application and `staged` the old one, which the caller removes. Where the file
// system cannot exchange, the old folder is first renamed to `staged` + ".old" and the new one
// moved in; when that second step fails the old folder is put back. On failure the installed
// application is as it was.
std::expected<void, std::string> replaceFolder(const std::filesystem::path& installed,
                                               const std::filesystem::path& staged);

}  // namespace zuq::update_framework
