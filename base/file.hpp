#pragma once

// Whole-file reads. Thread-safe; the descriptor is close-on-exec from the start.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace zuq::base {

// The whole content of the file at `path`, at most `limit` bytes. Errors are the system's
// (std::generic_category): whatever open(2), fstat(2) or read(2) reported, EISDIR for a
// folder, and EFBIG when the file holds more than `limit` bytes, which are then not all read.
std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t limit);

}  // namespace zuq::base
