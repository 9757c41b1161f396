/*
 * Checks the fixed list of model files and the URLs and folders built from it against literal
 * values. A hub, either passed in or read from the environment, supplies the host of a URL, while
 * the repository, revision and file name come from the manifest. Tests that depend on a setting or
 * the home folder set the variable through ScopedEnv before they call the code, because the values
 * are read from the process environment.
 */
#include "ai/service/qwen_manifest.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "tests/support/scoped_env.hpp"

namespace zuq::ai {
namespace {

using test::ScopedEnv;

TEST(QwenManifest, lists_ten_files_that_add_up_to_the_total) {
    const auto& files = QwenManifest::files();
    ASSERT_EQ(files.size(), 10u);
    EXPECT_EQ(files.front().name, "config.json");
    EXPECT_EQ(files.back().name, "model.safetensors");
    EXPECT_EQ(files.back().size, 3034300695);
    // The start value sets the accumulator's type. A plain 0 would make it an int, too small for a
    // sum of 3061129077, of which the last file alone is 3034300695.
    const std::int64_t sum = std::accumulate(
        files.begin(), files.end(), std::int64_t{0},
        [](std::int64_t total, const QwenManifest::File& file) { return total + file.size; });
    EXPECT_EQ(sum, QwenManifest::totalBytes);
    EXPECT_EQ(QwenManifest::totalBytes, 3061129077);
    std::set<std::string> names;
    for (const auto& file : files) {
        names.insert(file.name);
        // A name without a slash is a single segment, in the URL as well as on disk.
        EXPECT_EQ(file.name.find('/'), std::string::npos);
        EXPECT_EQ(file.sha256.size(), 64u);
        // Lower case matters wherever digests are compared as text; 64 digits are the 32 bytes of
        // a SHA-256.
        EXPECT_EQ(file.sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(names.size(), 10u);
}

TEST(QwenManifest, file_urls_name_the_pinned_revision_on_the_hub) {
    ScopedEnv host("ZUQ_MODEL_HUB_HOST", nullptr);
    // Index 7 being vocab.json also pins the order of the list.
    EXPECT_EQ(QwenManifest::url(QwenManifest::files()[7]),
              "https://huggingface.co/mlx-community/Qwen3.5-4B-4bit/resolve/"
              "0e7ffd5c629ef7719d4cbc04069232580bfa9d9c/vocab.json");
    const ModelHub local{"localhost:8443", "alias.test"};
    EXPECT_EQ(QwenManifest::url(QwenManifest::files()[0], local),
              "https://localhost:8443/mlx-community/Qwen3.5-4B-4bit/resolve/"
              "0e7ffd5c629ef7719d4cbc04069232580bfa9d9c/config.json");
}

TEST(QwenManifest, a_hub_that_does_not_make_a_url_gives_none) {
    // A space, a second colon without brackets, and a port above 65535.
    for (const char* host : {"bad host", "a:b:c", "localhost:99999999"}) {
        EXPECT_EQ(QwenManifest::url(QwenManifest::files()[0], ModelHub{host, "hf.co"}),
                  std::nullopt)
            << host;
    }
}

TEST(ModelHub, hosts_come_from_the_settings_with_public_defaults) {
    {
        ScopedEnv host("ZUQ_MODEL_HUB_HOST", nullptr);
        ScopedEnv alias("ZUQ_MODEL_HUB_ALIAS_HOST", "");
        const ModelHub hub = ModelHub::fromSettings();
        EXPECT_EQ(hub.host, "huggingface.co");
        EXPECT_EQ(hub.aliasHost, "hf.co");
    }
    ScopedEnv host("ZUQ_MODEL_HUB_HOST", "localhost:8443");
    ScopedEnv alias("ZUQ_MODEL_HUB_ALIAS_HOST", "mirror.example");
    const ModelHub hub = ModelHub::fromSettings();
    // host keeps its port for building URLs, while hostName() gives the bare name.
    EXPECT_EQ(hub.host, "localhost:8443");
    EXPECT_EQ(hub.hostName(), "localhost");
    EXPECT_EQ(hub.aliasHostName(), "mirror.example");
    EXPECT_EQ(QwenManifest::url(QwenManifest::files()[0])->substr(0, 31),
              "https://localhost:8443/mlx-comm");
}

TEST(ModelHub, host_name_drops_only_the_port) {
    EXPECT_EQ((ModelHub{"hub.test", ""}.hostName()), "hub.test");
    EXPECT_EQ((ModelHub{"hub.test:443", ""}.hostName()), "hub.test");
    // Colons inside the brackets belong to the IPv6 address. Cutting "[::1]" at its last colon
    // would leave "[:".
    EXPECT_EQ((ModelHub{"[::1]:8443", ""}.hostName()), "[::1]");
    EXPECT_EQ((ModelHub{"[::1]", ""}.hostName()), "[::1]");
}

TEST(QwenManifest, folders_sit_under_application_support) {
    ScopedEnv home("HOME", "/home/someone");
    // The folder name ends in the first eight digits of the revision used in the URLs. The partial
    // folder is its sibling, not a folder inside it.
    EXPECT_EQ(QwenManifest::directory(),
              "/home/someone/Library/Application Support/ZUQ/models/qwen3.5-4b-4bit-0e7ffd5c");
    EXPECT_EQ(QwenManifest::partialDirectory(),
              "/home/someone/Library/Application Support/ZUQ/models/"
              "qwen3.5-4b-4bit-0e7ffd5c.partial");
}

}  // namespace
}  // namespace zuq::ai
