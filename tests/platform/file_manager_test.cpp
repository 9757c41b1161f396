#include "platform/file_manager/file_manager.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tests/support/scoped_env.hpp"

namespace zuq::platform {
namespace {

// What the system says about this process's user, looked up apart from the code under test.
std::optional<std::filesystem::path> homeOfThisUser() {
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
        return std::nullopt;
    }
    return std::filesystem::path(entry->pw_dir);
}

std::optional<std::filesystem::path> applicationSupportIn(
    const std::optional<std::filesystem::path>& home) {
    if (!home) {
        return std::nullopt;
    }
    return *home / "Library" / "Application Support";
}

struct HomeCase {
    const char* name;
    const char* home;  // null: unset
    bool fromHome;     // false: the password database's home folder instead
    friend void PrintTo(const HomeCase& c, std::ostream* os) { *os << c.name; }
};

class ApplicationSupport : public ::testing::TestWithParam<HomeCase> {};

// The updater's files and the model download both live here: a relative or missing HOME must not
// put them relative to the working folder, nor make one of them give up while the other goes on.
TEST_P(ApplicationSupport, lies_in_an_absolute_home_folder) {
    const HomeCase& c = GetParam();
    test::ScopedEnv home("HOME", c.home);
    const auto expected = c.fromHome ? applicationSupportIn(std::filesystem::path(c.home))
                                     : applicationSupportIn(homeOfThisUser());
    const auto folder = FileManager::defaultManager().applicationSupportDirectory();
    EXPECT_EQ(folder, expected);
    if (folder) {
        EXPECT_TRUE(folder->is_absolute());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Homes, ApplicationSupport,
    ::testing::Values(HomeCase{"set", "/home/someone", true},
                      HomeCase{"set_with_a_trailing_slash", "/home/someone/", true},
                      HomeCase{"unset", nullptr, false}, HomeCase{"empty", "", false},
                      HomeCase{"relative", "someone", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuq::platform
