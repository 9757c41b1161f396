#pragma once

// Whole-file reads and atomic whole-file writes, with close-on-exec descriptors.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zuq::platform {

// The whole content of the file at `path`.
std::expected<std::string, std::error_code> readFile(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes`: they go to a new file in the same folder, which is
// flushed to disk and then renamed over `path`, so that a reader sees either the whole old content
// or the whole new one. On failure the old file is untouched and the new one removed. The folder
// must exist.
std::expected<void, std::error_code> writeFileAtomically(const std::filesystem::path& path,
                                                         std::string_view bytes);

}  // namespace zuq::platform
