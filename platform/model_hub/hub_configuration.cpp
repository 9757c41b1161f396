/*
 * Builds the default settings once, on the first call of sharedDefault(), so a later change of
 * HOME has no effect and callers share one object.
 */
#include "platform/model_hub/hub_configuration.hpp"

#include <cstdlib>

namespace zuq::hub {

namespace {

HubConfiguration makeDefault() {
    HubConfiguration config;
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') {
        config.downloadBase = std::filesystem::path(home) / "Library" / "Caches" / "models";
    }
    return config;
}

}  // namespace

const HubConfiguration& sharedDefault() {
    static const HubConfiguration config = makeDefault();
    return config;
}

}  // namespace zuq::hub
