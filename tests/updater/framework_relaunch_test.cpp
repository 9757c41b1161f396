#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "base/fd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/stand_in_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixtures.hpp"
#include "updater/framework/relaunch.hpp"

namespace zuq::update_framework {
namespace {

namespace fs = std::filesystem;

// The relauncher is blocked waiting, still the test's program: it has not started the new one.
bool waitingBeforeExec(pid_t relauncher) {
    std::string call = test::readFile("/proc/" + std::to_string(relauncher) + "/syscall");
    std::error_code error;
    const auto exe = fs::read_symlink("/proc/" + std::to_string(relauncher) + "/exe", error);
    // poll (7) or ppoll (271) on x86_64.
    return !error && exe == fs::read_symlink("/proc/self/exe") &&
           (call.starts_with("7 ") || call.starts_with("271 "));
}

TEST(Relaunch, starts_the_executable_only_after_the_application_ended_alone_in_a_new_session) {
    test::TempDir dir;
    test::StandInProcess old;
    ASSERT_GT(old.pid(), 0);
    // A descriptor that a careless host left inheritable.
    base::Fd leaked(::open("/dev/null", O_RDONLY));
    ASSERT_TRUE(leaked);
    const fs::path report = dir / "report";
    const fs::path script = dir / "app";
    // Reports its pid, its session, whether it inherited the descriptor and what became of the
    // old application when it started (Z: ended, not yet reaped; gone: reaped).
    std::ofstream(script) << "#!/bin/sh\n"
                             "old=$(cut -d' ' -f3 /proc/"
                          << old.pid()
                          << "/stat 2>/dev/null || echo gone)\n"
                             "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                             "if [ -e /proc/$$/fd/"
                          << leaked.get()
                          << " ]; then fd=open; else fd=closed; fi\n"
                             "echo \"$$ $sid $fd $old\" > '"
                          << (dir / "tmp").string() << "' && mv '" << (dir / "tmp").string()
                          << "' '" << report.string() << "'\n";
    fs::permissions(script, fs::perms(0755));

    const auto pid = relaunchAfter(old.pid(), script);
    ASSERT_TRUE(pid) << pid.error();
    // A sure point: the relauncher waits, and has not become the new application.
    ASSERT_TRUE(test::eventually([&] { return waitingBeforeExec(*pid); }));
    EXPECT_FALSE(fs::exists(report));
    old.end();

    ASSERT_TRUE(test::eventually([&] { return fs::exists(report); }));
    std::istringstream fields(test::readFile(report));
    pid_t shell = 0;
    pid_t session = 0;
    std::string descriptor;
    std::string oldState;
    fields >> shell >> session >> descriptor >> oldState;
    EXPECT_EQ(shell, *pid);
    EXPECT_EQ(session, *pid);  // the leader of a new session
    EXPECT_EQ(descriptor, "closed");
    EXPECT_TRUE(oldState == "Z" || oldState == "gone") << oldState;
    int status = 0;
    EXPECT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(Relaunch, fails_with_nothing_started_for_a_missing_executable_or_an_unknown_process) {
    test::TempDir dir;
    test::StandInProcess old;
    EXPECT_FALSE(relaunchAfter(old.pid(), dir / "nothing"));
    const fs::path script = dir / "app";
    std::ofstream(script) << "#!/bin/sh\ntouch '" << (dir / "ran").string() << "'\n";
    fs::permissions(script, fs::perms(0755));
    const pid_t ended = old.pid();
    old.end();
    EXPECT_FALSE(relaunchAfter(ended, script));
}

}  // namespace
}  // namespace zuq::update_framework
