// Runs the process's downloader once, as the service would, and prints the status wire string it
// ends with. It takes its hub, CA and home from the environment, like the service.

#include <chrono>
#include <cstdio>
#include <thread>

#include "ai/service/qwen_downloader.hpp"

int main() {
    using zuq::ai::QwenDownloader;
    QwenDownloader& downloader = QwenDownloader::shared();
    downloader.start();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (downloader.snapshot().isDownloading() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("%s\n", downloader.snapshot().wire(QwenDownloader::freeBytes()).c_str());
    std::fflush(stdout);
    // Do not wait for the run: it ends with the process.
    std::_Exit(0);
}
