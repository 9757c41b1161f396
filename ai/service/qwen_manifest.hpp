#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zuq::ai {

// The model hub the local model is fetched from. `host` is written after "https://" in the file
// URLs and may carry a port ("localhost:8443"); redirects are followed only to `host`'s name, to
// `aliasHost`, or to a subdomain of either.
struct ModelHub {
    std::string host = "huggingface.co";
    std::string aliasHost = "hf.co";

    // From the settings ZUQ_MODEL_HUB_HOST and ZUQ_MODEL_HUB_ALIAS_HOST; an unset or empty
    // setting keeps the default.
    static ModelHub fromSettings();
    // `host` without its port: "localhost" for "localhost:8443", "[::1]" for "[::1]:8443".
    std::string hostName() const;
    std::string aliasHostName() const;
};

// The local model, pinned to one revision of its repository: its files, where they come from and
// where they are kept. Nothing here touches the disk or the network.
struct QwenManifest {
    struct File {
        std::string name;    // one path component, in the repository and on disk
        std::int64_t size;   // exact byte count
        std::string sha256;  // 64 lowercase hexadecimal characters
    };

    static constexpr std::string_view revision = "0e7ffd5c629ef7719d4cbc04069232580bfa9d9c";
    static constexpr std::int64_t totalBytes = 3'061'129'077;

    // The ten files in download order.
    static const std::vector<File>& files();

    // "https://" + hub host + "/mlx-community/Qwen3.5-4B-4bit/resolve/" + revision + "/" + name,
    // when that parses as a URL. The first form uses the hub of the settings.
    static std::optional<std::string> url(const File& file);
    static std::optional<std::string> url(const File& file, const ModelHub& hub);

    // ".../Application Support/ZUQ/models/qwen3.5-4b-4bit-0e7ffd5c": the installed model.
    static std::filesystem::path directory();
    // Its sibling ".../qwen3.5-4b-4bit-0e7ffd5c.partial", where files are downloaded.
    static std::filesystem::path partialDirectory();
    // The download folder that belongs to `directory`.
    static std::filesystem::path partialDirectory(const std::filesystem::path& directory);
};

}  // namespace zuq::ai
