#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/fd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixtures.hpp"
#include "updater/framework/relaunch.hpp"

namespace zuq::update_framework {
namespace {

namespace fs = std::filesystem;

TEST(Relaunch, starts_the_executable_in_a_session_of_its_own_without_our_descriptors) {
    test::TempDir dir;
    // A descriptor that a careless host left inheritable.
    base::Fd leaked(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaked);
    const fs::path report = dir / "report";
    const fs::path script = dir / "app";
    std::ofstream(script) << "#!/bin/sh\n"
                             "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                             "if [ -e /proc/$$/fd/"
                          << leaked.get()
                          << " ]; then fd=open; else fd=closed; fi\n"
                             "echo \"$$ $sid $fd\" > '"
                          << (dir / "tmp").string() << "' && mv '" << (dir / "tmp").string()
                          << "' '" << report.string() << "'\n";
    fs::permissions(script, fs::perms(0755));

    const auto pid = launchDetached(script);
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(test::eventually([&] { return fs::exists(report); }));
    std::istringstream fields(test::readFile(report));
    pid_t shell = 0;
    pid_t session = 0;
    std::string descriptor;
    fields >> shell >> session >> descriptor;
    EXPECT_EQ(shell, *pid);
    EXPECT_EQ(session, *pid);  // the leader of a new session
    EXPECT_EQ(descriptor, "closed");
    int status = 0;
    EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
}

TEST(Relaunch, a_missing_executable_is_an_error) {
    test::TempDir dir;
    EXPECT_FALSE(launchDetached(dir / "nothing"));
}

}  // namespace
}  // namespace zuq::update_framework
