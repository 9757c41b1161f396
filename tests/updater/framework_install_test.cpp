#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixtures.hpp"
#include "updater/framework/install.hpp"

namespace zuq::update_framework {
namespace {

namespace fs = std::filesystem;

struct Install : ::testing::Test {
    test::TempDir dir;
    fs::path installed = dir / "Zuq.app";
    fs::path staged = dir / "work" / "Zuq.app";

    void SetUp() override {
        fs::create_directories(installed);
        std::ofstream(installed / "version") << "old";
        fs::create_directories(staged);
        std::ofstream(staged / "version") << "new";
    }
};

TEST_F(Install, exchanges_the_staged_and_the_installed_folder) {
    ASSERT_TRUE(replaceFolder(installed, staged));
    EXPECT_EQ(test::readFile(installed / "version"), "new");
    EXPECT_EQ(test::readFile(staged / "version"), "old");
}

TEST_F(Install, a_failed_replacement_leaves_the_installed_application_as_it_was) {
    fs::remove_all(staged);
    EXPECT_FALSE(replaceFolder(installed, staged));
    EXPECT_EQ(test::readFile(installed / "version"), "old");
}

}  // namespace
}  // namespace zuq::update_framework
