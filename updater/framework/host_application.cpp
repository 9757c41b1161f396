/*
 * Reads what the updater needs to know about an application folder: each function opens a
 * platform::Bundle and hands back either plain values or an error text. readHostApplication
 * accepts a folder only when its public key decodes to 32 bytes, and executableOf only when the
 * executable lies directly in Contents/MacOS. Nothing is kept between calls.
 */
#include "updater/framework/host_application.hpp"

#include "platform/bundle/bundle.hpp"
#include "updater/framework/names.hpp"
#include "updater/framework/signature.hpp"

namespace zuq::update_framework {

std::expected<HostApplication, std::string> readHostApplication(
    const std::filesystem::path& folder) {
    auto bundle = platform::Bundle::at(folder);
    if (!bundle) {
        return std::unexpected(bundle.error());
    }
    HostApplication host;
    host.folder = folder;
    host.version = bundle->infoString("CFBundleShortVersionString").value_or("0");
    // A missing key becomes an empty string, which decodes to zero bytes and so fails the size
    // check below.
    host.publicKey = bundle->infoString(kPublicEDKeyKey).value_or("");
    host.feedUrl = bundle->infoString(kFeedURLKey);
    const auto key = decodeBase64(host.publicKey);
    if (!key || key->size() != 32) {
        return std::unexpected(std::string(kPublicEDKeyKey) + " is not 32 bytes of base64");
    }
    return host;
}

std::expected<std::filesystem::path, std::string> executableOf(
    const std::filesystem::path& folder) {
    auto bundle = platform::Bundle::at(folder);
    if (!bundle) {
        return std::unexpected(bundle.error());
    }
    const auto executable = bundle->executablePath();
    // A path ending in "/.." also has Contents/MacOS as its parent_path, hence the separate test;
    // with the error code, a failed lookup counts as false instead of throwing.
    std::error_code error;
    // The name must stay a plain file name inside Contents/MacOS.
    if (!executable || executable->parent_path() != folder / "Contents" / "MacOS" ||
        executable->filename() == ".." || !std::filesystem::is_regular_file(*executable, error)) {
        return std::unexpected("the application at " + folder.string() + " has no executable");
    }
    return *executable;
}

std::expected<std::filesystem::path, std::string> mainApplicationFolder() {
    const auto bundle = platform::Bundle::main();
    if (!bundle) {
        return std::unexpected("the running program is not inside an application folder");
    }
    return bundle->bundlePath();
}

}  // namespace zuq::update_framework
