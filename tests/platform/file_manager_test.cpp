#include "platform/file_manager/file_manager.hpp"

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"

namespace zuq::platform {
namespace {

TEST(FileManager, application_support_lies_under_home) {
    test::ScopedEnv home("HOME", "/home/someone");
    EXPECT_EQ(FileManager::defaultManager().applicationSupportDirectory(),
              std::filesystem::path("/home/someone/Library/Application Support"));
}

TEST(FileManager, there_is_no_application_support_without_home) {
    {
        test::ScopedEnv home("HOME", nullptr);
        EXPECT_EQ(FileManager::defaultManager().applicationSupportDirectory(), std::nullopt);
    }
    {
        test::ScopedEnv home("HOME", "");
        EXPECT_EQ(FileManager::defaultManager().applicationSupportDirectory(), std::nullopt);
    }
}

}  // namespace
}  // namespace zuq::platform
