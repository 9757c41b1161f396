#pragma once

#include <filesystem>

namespace zuq::hub {

// The model-hub client's settings. Only the shared default is ever used, and only handed to the
// tokenizer loader, which reads local folders and never reaches a hub. A plain value.
struct HubConfiguration {
    std::filesystem::path downloadBase;  // where the hub client would cache downloads
    bool useOfflineMode = true;          // the tokenizer never reaches a hub

    bool operator==(const HubConfiguration&) const = default;
};

// The process-wide default, made on first use: downloadBase is $HOME/Library/Caches/models, or
// empty when HOME is unset or empty. Safe to call from any thread.
const HubConfiguration& sharedDefault();

}  // namespace zuq::hub
