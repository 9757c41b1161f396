#pragma once

// An application bundle: a folder whose Contents/Info.plist holds the application's information
// dictionary as an XML property list. Only the string values of the top-level dictionary are kept;
// other values, and everything inside nested dictionaries and arrays, are skipped.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zuq::platform {

class Bundle {
  public:
    // The bundle in `folder`; fails with a description when <folder>/Contents/Info.plist cannot be
    // read or is not an XML property list with a dictionary at its top. The document type line is
    // accepted, but no external document or entity is ever loaded.
    static std::expected<Bundle, std::string> at(const std::filesystem::path& folder);
    // The bundle the running executable lives in (<bundle>/Contents/MacOS/<executable>); none when
    // the executable lies elsewhere or the bundle cannot be read.
    static std::optional<Bundle> main();

    const std::filesystem::path& bundlePath() const { return path_; }
    // The string value of `key` in the information dictionary; none when the key is missing or
    // its value is not a string.
    std::optional<std::string> infoString(std::string_view key) const;
    // Contents/MacOS/ followed by the value of "CFBundleExecutable", when that is present.
    std::optional<std::filesystem::path> executablePath() const;

  private:
    Bundle(std::filesystem::path path, std::map<std::string, std::string, std::less<>> strings)
        : path_(std::move(path)), strings_(std::move(strings)) {}

    std::filesystem::path path_;
    std::map<std::string, std::string, std::less<>> strings_;
};

}  // namespace zuq::platform
