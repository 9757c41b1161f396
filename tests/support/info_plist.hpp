#pragma once

// Application bundles for tests: a folder with Contents/Info.plist holding the given strings.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zuq::test {

using InfoStrings = std::vector<std::pair<std::string, std::string>>;

// An XML property list whose top dictionary maps each key to its string, in the given order.
std::string infoPlist(const InfoStrings& strings);

// Writes `plist` to <bundle>/Contents/Info.plist, creating the folders; returns `bundle`.
std::filesystem::path writeBundle(const std::filesystem::path& bundle, const std::string& plist);

}  // namespace zuq::test
