/*
 * Returns value-initialized options, leaving each field at its default.
 */
#include "ai/service/qwen_download_setup.hpp"

namespace zuq::ai {

QwenDownloadOptions sharedDownloadOptions() {
    return {};
}

}  // namespace zuq::ai
