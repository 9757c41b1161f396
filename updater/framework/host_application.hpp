#pragma once

// What the updater reads of an application folder.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace zuq::update_framework {

struct HostApplication {
    std::filesystem::path folder;
    std::string version;                 // "CFBundleShortVersionString", "0" when absent
    std::string publicKey;               // kPublicEDKeyKey, checked to be 32 bytes of base64
    std::optional<std::string> feedUrl;  // kFeedURLKey
};

// Fails when the folder is no application or its public key is missing or malformed.
std::expected<HostApplication, std::string> readHostApplication(
    const std::filesystem::path& folder);

// The application's executable, which must be a regular file.
std::expected<std::filesystem::path, std::string> executableOf(const std::filesystem::path& folder);

// The process's own application folder.
std::expected<std::filesystem::path, std::string> mainApplicationFolder();

}  // namespace zuq::update_framework
