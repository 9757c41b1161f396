/*
 * Says which files make up the local model, where each is fetched from and which folders hold it.
 * The file table gives the sizes and digests that the downloader checks against. URLs join a hub
 * host, which the environment may override, with the pinned revision and a file's name. The
 * install folder's name carries part of that same revision, and the partial folder's name derives
 * from the install folder's.
 */
#include "ai/service/qwen_manifest.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

#include "platform/file_manager/file_manager.hpp"

namespace zuq::ai {

namespace {

// A variable that is set but empty counts as unset, so it cannot blank out a default host.
std::string setting(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

// "host:port" -> "host"; a bracketed IPv6 literal keeps its brackets.
std::string withoutPort(const std::string& host) {
    // The colons inside an IPv6 literal are not port separators, so "[::1]:8443" is cut after the
    // bracket, giving "[::1]". Without a closing bracket the text comes back unchanged.
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        return close == std::string::npos ? host : host.substr(0, close + 1);
    }
    // With no colon, find gives npos and substr keeps the whole host.
    return host.substr(0, host.find(':'));
}

bool parses(const std::string& url) {
    // curl_url returns null when memory runs out, which counts as not parsing.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    return handle != nullptr &&
           curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
}

}  // namespace

ModelHub ModelHub::fromSettings() {
    ModelHub hub;
    hub.host = setting("ZUQ_MODEL_HUB_HOST", hub.host);
    hub.aliasHost = setting("ZUQ_MODEL_HUB_ALIAS_HOST", hub.aliasHost);
    return hub;
}

std::string ModelHub::hostName() const {
    return withoutPort(host);
}
std::string ModelHub::aliasHostName() const {
    return withoutPort(aliasHost);
}

const std::vector<QwenManifest::File>& QwenManifest::files() {
    // Built once, on first use, so the returned reference stays valid. The last size exceeds
    // 2147483647, so sizes and their sums need 64 bits.
    static const std::vector<File> table{
        {"config.json", 3366, "f3efc81b2ea8d96a45301037d3ccccbcccdef44a961845c87f286aaddbc6eaaa"},
        {"tokenizer_config.json", 1139,
         "e98f1901ac6f0adff67b1d540bfa0c36ac1a0cf59eb72ed78146ef89aafa1182"},
        {"chat_template.jinja", 7756,
         "a4aee8afcf2e0711942cf848899be66016f8d14a889ff9ede07bca099c28f715"},
        {"preprocessor_config.json", 390,
         "27225450ac9c6529872ee1924fcb0962ff5634834f817040f444118116f4e516"},
        {"processor_config.json", 1300,
         "14932921ca485d458a04dafd8069fbb0a4505622a48208d19ed247115801385b"},
        {"video_preprocessor_config.json", 385,
         "7768af27c1fafa9cc9011c1dc20067e03f8915e03b63504550e11d5066986d13"},
        {"model.safetensors.index.json", 101944,
         "52e534c41f7b97708329c85f762e5882bf48bd5955a422c6ae74eba321e6048a"},
        {"vocab.json", 6722759, "ce99b4cb2983d118806ce0a8b777a35b093e2000a503ebde25853284c9dfa003"},
        {"tokenizer.json", 19989343,
         "87a7830d63fcf43bf241c3c5242e96e62dd3fdc29224ca26fed8ea333db72de4"},
        {"model.safetensors", 3034300695,
         "5fb9acd0246866381cf8c5c354c6db1019f6498eec4ccb4f5edcc71ffeacb2db"},
    };
    return table;
}

std::optional<std::string> QwenManifest::url(const File& file) {
    return url(file, ModelHub::fromSettings());
}

std::optional<std::string> QwenManifest::url(const File& file, const ModelHub& hub) {
    // Uses the host with its port, unlike hostName().
    std::string text = "https://" + hub.host + "/mlx-community/Qwen3.5-4B-4bit/resolve/" +
                       std::string(revision) + "/" + file.name;
    if (!parses(text)) {
        return std::nullopt;
    }
    return text;
}

std::filesystem::path QwenManifest::directory() {
    // Without any home folder, the root's: a folder an ordinary user cannot write, so that the
    // download fails as a disk error instead of landing relative to the working folder.
    const std::filesystem::path applicationSupport =
        platform::FileManager::defaultManager().applicationSupportDirectory().value_or(
            "/Library/Application Support");
    return applicationSupport / "ZUQ" / "models" /
           ("qwen3.5-4b-4bit-" + std::string(revision.substr(0, 8)));
}

std::filesystem::path QwenManifest::partialDirectory() {
    return partialDirectory(directory());
}

std::filesystem::path QwenManifest::partialDirectory(const std::filesystem::path& directory) {
    // Appended as text because replace_extension would cut "qwen3.5-4b-4bit-…" at its dot, leaving
    // "qwen3.partial". A directory ending in a slash has an empty filename and would put
    // ".partial" inside itself.
    return directory.parent_path() / (directory.filename().string() + ".partial");
}

}  // namespace zuq::ai
