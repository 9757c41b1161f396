#pragma once

// Atomic whole-file writes, with close-on-exec descriptors. Whole-file reads are base/file.hpp.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zuq::platform {

// Replaces the file at `path` with `bytes`: they go to a new file in the same folder, which is
// flushed to disk and then renamed over `path`, so that a reader sees either the whole old content
// or the whole new one. On failure the old file is untouched and the new one removed. The folder
// must exist.
std::expected<void, std::error_code> writeFileAtomically(const std::filesystem::path& path,
                                                         std::string_view bytes);

}  // namespace zuq::platform
