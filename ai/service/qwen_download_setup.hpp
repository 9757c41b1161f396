#pragma once

#include "ai/service/qwen_downloader.hpp"

namespace zuq::ai {

// The options of the process's downloader (`QwenDownloader::shared()`): the manifest and the
// settings. A test build of the service links a definition of its own in place of
// qwen_download_setup.cpp, which holds nothing else for that reason.
QwenDownloadOptions sharedDownloadOptions();

}  // namespace zuq::ai
