#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <latch>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/relaunchers.hpp"
#include "tests/support/stand_in_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixtures.hpp"
#include "updater/framework/relaunch.hpp"

namespace zuq::update_framework {
namespace {

namespace fs = std::filesystem;
using test::waitingBeforeExec;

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

    const auto pid = relaunchAfter(old.pid(), script, dir.path());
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
    EXPECT_FALSE(relaunchAfter(old.pid(), dir / "nothing", dir.path()));
    const fs::path script = dir / "app";
    std::ofstream(script) << "#!/bin/sh\ntouch '" << (dir / "ran").string() << "'\n";
    fs::permissions(script, fs::perms(0755));
    const pid_t ended = old.pid();
    old.end();
    EXPECT_FALSE(relaunchAfter(ended, script, dir.path()));
}

TEST(Relaunch, one_process_gets_one_relauncher_while_it_runs) {
    test::TempDir dir;
    test::StandInProcess old;
    const fs::path script = dir / "app";
    std::ofstream(script) << "#!/bin/sh\necho $$ >> '" << (dir / "copies").string() << "'\n";
    fs::permissions(script, fs::perms(0755));
    const auto before = test::childProcesses();
    EXPECT_FALSE(relaunchArranged(old.pid()));
    const auto first = relaunchAfter(old.pid(), script, dir.path());
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(relaunchArranged(old.pid()));
    EXPECT_FALSE(relaunchAfter(old.pid(), script, dir.path()));
    auto born = test::childProcesses();
    std::erase_if(born, [&](pid_t pid) { return std::ranges::count(before, pid) != 0; });
    EXPECT_EQ(born, std::vector<pid_t>{*first});

    old.end();
    int status = 0;
    ASSERT_EQ(::waitpid(*first, &status, 0), *first);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::readFile(dir / "copies"), std::to_string(*first) + "\n");
    EXPECT_FALSE(relaunchArranged(old.pid()));
}

// ---- the claim to install over a running application

TEST(InstallClaim, of_many_threads_taking_it_at_once_exactly_one_gets_it_until_it_gives_it_up) {
    test::StandInProcess app;
    constexpr int kThreads = 16;
    for (int round = 0; round < 20; ++round) {
        std::vector<std::optional<std::expected<InstallClaim, InstallClaim::Refused>>> results(
            kThreads);
        std::latch start(kThreads);
        {
            std::vector<std::jthread> threads;
            for (int i = 0; i < kThreads; ++i) {
                threads.emplace_back([&, i] {
                    start.arrive_and_wait();
                    results[static_cast<std::size_t>(i)].emplace(InstallClaim::take(app.pid()));
                });
            }
        }
        int held = 0;
        for (const auto& result : results) {
            ASSERT_TRUE(result);
            if (*result) {
                ++held;
            } else {
                EXPECT_EQ(result->error().why, InstallClaim::Refusal::taken) << round;
            }
        }
        ASSERT_EQ(held, 1) << round;
        // Only a relaunch counts as arranged.
        EXPECT_FALSE(relaunchArranged(app.pid()));
    }  // the claim goes unkept: the next round finds it free
}

TEST(InstallClaim, a_kept_one_lasts_until_the_process_ends_and_is_one_per_process) {
    test::StandInProcess app;
    test::StandInProcess another;
    {
        auto claim = InstallClaim::take(app.pid());
        ASSERT_TRUE(claim);
        EXPECT_TRUE(InstallClaim::take(another.pid()));  // taken and given up again
        claim->keep();
    }
    const auto refused = InstallClaim::take(app.pid());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().why, InstallClaim::Refusal::taken);

    // Once the process has ended its claim is forgotten; a process gone cannot be claimed.
    const pid_t ended = app.pid();
    app.end();
    const auto gone = InstallClaim::take(ended);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().why, InstallClaim::Refusal::cannotWatch);
    EXPECT_TRUE(InstallClaim::take(another.pid()));
}

TEST(InstallClaim, its_holder_may_relaunch_and_an_arranged_relaunch_refuses_it) {
    test::TempDir dir;
    const fs::path script = dir / "app";
    std::ofstream(script) << "#!/bin/sh\n";
    fs::permissions(script, fs::perms(0755));
    std::vector<pid_t> relaunchers;
    {
        test::StandInProcess app;
        auto claim = InstallClaim::take(app.pid());
        ASSERT_TRUE(claim);
        claim->keep();
        const auto relauncher = relaunchAfter(app.pid(), script, dir.path());
        ASSERT_TRUE(relauncher) << relauncher.error();
        relaunchers.push_back(*relauncher);
    }
    {
        // A relaunch arranged without a claim refuses one all the same.
        test::StandInProcess app;
        const auto relauncher = relaunchAfter(app.pid(), script, dir.path());
        ASSERT_TRUE(relauncher) << relauncher.error();
        relaunchers.push_back(*relauncher);
        const auto refused = InstallClaim::take(app.pid());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().why, InstallClaim::Refusal::taken);
    }
    for (const pid_t relauncher : relaunchers) {
        int status = 0;
        EXPECT_EQ(::waitpid(relauncher, &status, 0), relauncher);
    }
}

// ---- a relaunch from an application that closed some of its standard descriptors

struct ClosedStreams {
    const char* name;
    std::vector<int> closed;  // of 0, 1 and 2, by the old application
    bool folderRemoved;       // else its path names a new folder when the new copy starts
};

void PrintTo(const ClosedStreams& c, std::ostream* out) {
    *out << c.name;
}

class RelaunchFromAnApplication : public ::testing::TestWithParam<ClosedStreams> {};

// Reads what descriptor `fd` of this process is open on, or "closed".
std::string openOn(int fd) {
    std::error_code error;
    const auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error);
    return error ? "closed" : target.string();
}

TEST_P(RelaunchFromAnApplication, waits_for_its_end_and_gives_the_new_copy_three_standard_streams) {
    const ClosedStreams& c = GetParam();
    test::TempDir dir;
    const fs::path work = dir / "work";
    fs::create_directory(work);
    const fs::path report = dir / "report";
    const fs::path script = dir / "app";
    // Reports, once started: the old application's state (Z: ended, not yet reaped; gone: reaped),
    // what its standard descriptors are open on and its working folder. The old application's id
    // is known only once it runs: it waits in "old".
    std::ofstream(script) << "#!/bin/sh\n"
                             "old=$(cut -d' ' -f3 /proc/$(cat '"
                          << (dir / "old").string()
                          << "')/stat 2>/dev/null || echo gone)\n"
                             "streams=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd || echo closed; done)\n"
                             "{ echo \"$old\"; echo \"$streams\"; readlink /proc/$$/cwd; } > '"
                          << (dir / "tmp").string() << "' && mv '" << (dir / "tmp").string()
                          << "' '" << report.string() << "'\n";
    fs::permissions(script, fs::perms(0755));

    int toTest[2];
    int toOld[2];
    ASSERT_EQ(::pipe2(toTest, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(toOld, O_CLOEXEC), 0);
    base::Fd fromOld(toTest[0]);
    base::Fd toOldWrite(toOld[1]);
    const std::string folder = work.string();
    const std::string program = script.string();
    // The old application: works in its folder, closes the descriptors, arranges its relaunch,
    // says with which relauncher (-1: none) and ends when the test tells it to.
    const pid_t old = ::fork();
    ASSERT_GE(old, 0);
    if (old == 0) {
        ::close(toTest[0]);
        ::close(toOld[1]);
        if (::chdir(folder.c_str()) != 0) {
            ::_exit(1);
        }
        for (const int fd : c.closed) {
            ::close(fd);
        }
        const auto relauncher = relaunchAfter(::getpid(), program, workingFolderOf(::getpid()));
        const pid_t said = relauncher ? *relauncher : -1;
        [[maybe_unused]] const auto written = ::write(toTest[1], &said, sizeof said);
        char byte;
        [[maybe_unused]] const auto read = ::read(toOld[0], &byte, 1);
        ::_exit(0);
    }
    ::close(toTest[1]);
    ::close(toOld[0]);
    std::ofstream(dir / "old") << old;
    pid_t relauncher = -1;
    ASSERT_EQ(::read(fromOld.get(), &relauncher, sizeof relauncher),
              static_cast<ssize_t>(sizeof relauncher));
    ASSERT_GT(relauncher, 0);

    // A sure point: the relauncher waits, and has not become the new application.
    EXPECT_TRUE(test::eventually([&] { return waitingBeforeExec(relauncher); }));
    EXPECT_FALSE(fs::exists(report));
    // Meanwhile the folder's path comes to name another folder, or none.
    fs::rename(work, dir / "work-old");
    if (!c.folderRemoved) {
        fs::create_directory(work);
    }
    toOldWrite.reset();  // the old application ends
    int status = 0;
    ASSERT_EQ(::waitpid(old, &status, 0), old);

    ASSERT_TRUE(test::eventually([&] { return fs::exists(report); }));
    std::istringstream lines(test::readFile(report));
    std::vector<std::string> found;
    for (std::string line; std::getline(lines, line);) {
        found.push_back(line);
    }
    ASSERT_EQ(found.size(), 5u) << test::readFile(report);
    EXPECT_TRUE(found[0] == "Z" || found[0] == "gone") << found[0];
    EXPECT_EQ(found[1], "/dev/null");
    for (const int fd : {1, 2}) {
        const bool closed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
        EXPECT_EQ(found[1 + fd], closed ? "/dev/null" : openOn(fd)) << fd;
    }
    EXPECT_EQ(found[4], c.folderRemoved ? "/" : fs::canonical(work).string());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RelaunchFromAnApplication,
    ::testing::Values(ClosedStreams{"none_closed", {}, false},
                      ClosedStreams{"input_closed", {0}, false},
                      ClosedStreams{"output_closed", {1}, false},
                      ClosedStreams{"error_closed", {2}, true},
                      ClosedStreams{"all_closed", {0, 1, 2}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuq::update_framework
