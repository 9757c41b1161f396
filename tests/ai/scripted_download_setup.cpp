// The downloader of the service's test build: the small model of test_manifest.hpp, from the hub of
// the settings, with short retry waits. When ZUQ_TEST_HOLD_ERASE names a FIFO, the process's first
// folder deletion (an erase's, unless a download has completed before) waits until a test has
// opened that FIFO for writing and closed it again, so that the test can act while the erase is
// under way.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "ai/service/qwen_download_setup.hpp"
#include "tests/ai/test_manifest.hpp"
#include "tests/support/test_bytes.hpp"

namespace zuq::ai {

namespace {

void removeFolder(const std::filesystem::path& folder) {
    static std::atomic<bool> first{true};
    const char* hold = std::getenv("ZUQ_TEST_HOLD_ERASE");
    if (hold != nullptr && *hold != '\0' && first.exchange(false)) {
        const int fd = ::open(hold, O_RDONLY | O_CLOEXEC);  // until the test opens it
        if (fd >= 0) {
            char byte;
            while (::read(fd, &byte, 1) > 0) {  // until the test closes it
            }
            ::close(fd);
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace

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
    options.removeFolder = removeFolder;
    return options;
}

}  // namespace zuq::ai
