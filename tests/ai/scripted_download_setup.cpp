// The downloader of the service's test build: the small model of test_manifest.hpp, from the hub of
// the settings, with short retry waits.

#include "ai/service/qwen_download_setup.hpp"
#include "tests/ai/test_manifest.hpp"
#include "tests/support/test_bytes.hpp"

namespace zuq::ai {

QwenDownloadOptions sharedDownloadOptions() {
    QwenDownloadOptions options;
    options.files.clear();
    for (const auto& file : test::testModelFiles()) {
        options.files.push_back(QwenManifest::File{file.name,
                                                   static_cast<std::int64_t>(file.content.size()),
                                                   test::sha256Hex(file.content)});
    }
    options.retryDelays = {std::chrono::milliseconds(10), std::chrono::milliseconds(10),
                           std::chrono::milliseconds(10)};
    return options;
}

}  // namespace zuq::ai
