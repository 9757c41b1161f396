/*
 * Pins down the shared default settings of the hub: one object is handed out on repeated calls,
 * and copies of it compare by value.
 */
#include "platform/model_hub/hub_configuration.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zuq::hub {
namespace {

TEST(HubConfiguration, shared_default_caches_under_home_and_stays_offline) {
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    const HubConfiguration& config = sharedDefault();
    EXPECT_EQ(config.downloadBase, std::filesystem::path(home) / "Library/Caches/models");
    EXPECT_TRUE(config.useOfflineMode);
    EXPECT_EQ(&config, &sharedDefault());
}

TEST(HubConfiguration, is_a_value_compared_field_by_field) {
    HubConfiguration copy = sharedDefault();
    EXPECT_EQ(copy, sharedDefault());
    copy.useOfflineMode = false;
    EXPECT_NE(copy, sharedDefault());
    // Starts from the default again, so that downloadBase is the one field that differs.
    copy = sharedDefault();
    copy.downloadBase = "/elsewhere";
    EXPECT_NE(copy, sharedDefault());
}

}  // namespace
}  // namespace zuq::hub
