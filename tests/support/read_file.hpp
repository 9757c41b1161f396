#pragma once

// The whole of a file in a test, or "" when it cannot be read: the test's own checks then fail.

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/file.hpp"

namespace zuq::test {

inline std::string readFile(const std::filesystem::path& path) {
    return base::read_file(path, SIZE_MAX).value_or("");
}

}  // namespace zuq::test
