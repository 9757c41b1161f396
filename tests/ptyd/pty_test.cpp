/*
 * Runs real child processes on pseudo terminals and checks what they were given, how they end and
 * which signals reach them. A typical test spawns the probe program or a small script, reads the
 * master until an expected text or the end of output, then polls for the exit code. Tests that
 * change process-wide state, such as PATH, the signal mask or the descriptor limit, do so around
 * the spawn and restore it afterwards. Where a Pty stands in an inner block, the end of that block
 * is the release under test or keeps a changed PATH short-lived. Waits go by an observed output or
 * state, with a deadline as the upper bound.
 */
#include "ptyd/sys/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ptyd/sys/error.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/signal_masks.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zuq_sys::pty::Pty;
using zuq_sys::pty::PtyError;
using zuq_sys::pty::spawn_with;
using zuq_sys::pty::SpawnOptions;
using Clock = std::chrono::steady_clock;

// An upper bound, not a delay: the waiting loops return as soon as they see what they wait for.
constexpr auto kDeadline = 30s;

// Reads the master until `done` holds, the output ends (EOF/EIO) or the deadline passes.
std::string read_master(int fd, const std::function<bool(const std::string&)>& done = nullptr,
                        std::chrono::milliseconds timeout = kDeadline) {
    std::string out;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        // Tested on the whole text so far and before polling: a marker split between two reads is
        // still found, and one already received does not cost another wait.
        if (done && done(out)) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
        // The time left is recomputed each round, so interruptions do not extend the deadline. It
        // is clamped to 0 because poll takes a negative timeout as "wait forever".
        int r = ::poll(&p, 1, left > 0 ? left : 0);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        char buf[4096];
        // Reached on a hang-up as well, since poll then reports the descriptor too; output still
        // buffered is read before the end shows up.
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;  // EIO: every slave descriptor is closed
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Polls until the exit code is known. No value means either the deadline passed or polling failed;
// the second case also records a test failure, so the two can be told apart in the log.
std::optional<std::int32_t> wait_exit(Pty& pty, std::chrono::milliseconds timeout = kDeadline) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        auto polled = pty.poll_exit();
        if (!polled) {
            ADD_FAILURE() << zuq_sys::error_text(polled.error());
            return std::nullopt;
        }
        if (*polled) {
            // Two layers: the outer one says whether polling worked, the inner one whether the
            // child has ended.
            return **polled;
        }
        std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
}

// Reaps the child once it has ended: the signal that ended it, 0 when it exited, none when it
// still ran at the deadline (its group is then killed).
std::optional<int> reap_signal(pid_t pid) {
    int wstatus = 0;
    pid_t got = 0;
    auto deadline = Clock::now() + kDeadline;
    // WNOHANG makes waitpid return 0 while the child runs, so got is still 0 when the deadline
    // ends the loop.
    while (Clock::now() < deadline && (got = ::waitpid(pid, &wstatus, WNOHANG)) == 0) {
        std::this_thread::sleep_for(5ms);
    }
    if (got != pid) {
        ::killpg(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    // An exit with any code gives 0, so callers that expect a signal number also notice a child
    // that exited by itself.
    return WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0;
}

std::string write_script(const zuq::test::TempDir& dir, const std::string& name,
                         const std::string& body) {
    std::string path = (dir / name).string();
    // The stream is a temporary, closed at the end of this statement. That matters: Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
}

// Lines "env:NAME=VALUE" of the probe's output, in order, for names starting with `prefix`.
std::vector<std::string> env_lines(const std::string& out, const std::string& prefix) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while ((pos = out.find("env:" + prefix, pos)) != std::string::npos) {
        // The terminal sends "\n" as "\r\n", so a value ends at the return. For
        // "env:ZUQ_T_B=keep\r\n" at position 0, end is 16 and the 12 characters from position 4
        // are kept. If the output breaks off inside a line, end is npos: the rest is taken and the
        // next search ends the loop.
        std::size_t end = out.find_first_of("\r\n", pos);
        lines.push_back(out.substr(pos + 4, end - pos - 4));
        pos = end;
    }
    return lines;
}

// The probe prints "end" last. Waiting for it with its line ending means the lines before it have
// arrived complete.
bool probe_done(const std::string& out) {
    return contains(out, "end\r\n");
}

using zuq::test::ScopedEnv;
using zuq::test::status_mask;

TEST(OsErrorText, FormatsSystemMessageAndNumber) {
    EXPECT_EQ(zuq_sys::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(zuq_sys::error_text(zuq_sys::os_error(ENOENT)),
              "No such file or directory (os error 2)");
    EXPECT_EQ(zuq_sys::error_text(std::make_error_code(std::errc::permission_denied)),
              "Permission denied (os error 13)");
    // This code belongs to the library's own set, so its text carries no system error number, yet
    // it still compares equal to the standard not_connected condition.
    std::error_code closed = zuq_sys::SysErrc::PtyClosed;
    EXPECT_EQ(zuq_sys::error_text(closed), "PTY は閉じています");
    EXPECT_EQ(closed, std::errc::not_connected);
    EXPECT_EQ(zuq_sys::error_text(zuq_sys::SysErrc::WriteZero), "failed to write whole buffer");
}

TEST(PtyError, Texts) {
    EXPECT_EQ(PtyError::nul("shell").text(), "shell に NUL が含まれています");
    EXPECT_EQ(PtyError::nul("cwd").text(), "cwd に NUL が含まれています");
    EXPECT_EQ(PtyError::nul("env").text(), "env に NUL が含まれています");
    EXPECT_EQ(PtyError::open_pty(zuq_sys::os_error(ENOENT)).text(),
              "openpty: No such file or directory (os error 2)");
    EXPECT_EQ(PtyError::fork(zuq_sys::os_error(EAGAIN)).text(),
              "fork: Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(PtyError::pipe(zuq_sys::os_error(EMFILE)).text(),
              "pipe: Too many open files (os error 24)");
}

TEST(Spawn, AFailedPipeIsReportedAsThePipe) {
    // Exactly two descriptors left below the limit: the terminal's two ends take them, and the
    // pipe through which spawn waits for the child finds none.
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    rlimit low = old;
    // Just the soft limit is lowered, so it can be raised again without privileges. It bounds
    // descriptor numbers: none of 64 or above can be opened.
    low.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // open takes the lowest free number, so this loop fills the gaps too and stops once no number
    // below the limit is left.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        fillers.push_back(fd);
    }
    for (int i = 0; i < 2 && !fillers.empty(); ++i) {
        ::close(fillers.back());
        fillers.pop_back();
    }
    // The result is kept and checked after the fillers are closed and the limit is restored; an
    // ASSERT that failed earlier would leave the later tests with 64 descriptors.
    auto pty = spawn_with(ZUQ_PTY_PROBE, "/", 80, 24, {});
    for (int fd : fillers) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_FALSE(pty) << "spawned with no descriptor left for the pipe";
    EXPECT_EQ(pty.error().kind(), PtyError::Kind::Pipe);
    EXPECT_EQ(pty.error().text(), "pipe: Too many open files (os error 24)");
}

TEST(Spawn, NulInShellCwdOrEnv) {
    using namespace std::string_literals;
    SpawnOptions options;
    // The s suffix keeps the embedded NUL: this string has 9 characters. As a plain literal it
    // would end after "/bin/sh" and name a valid shell.
    auto r = spawn_with("/bin/sh\0x"s, "/", 80, 24, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PtyError::Kind::Nul);
    EXPECT_EQ(r.error().nul_name(), "shell");
    r = spawn_with("/bin/sh", "/t\0mp"s, 80, 24, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "cwd に NUL が含まれています");
    options.env = {{"A", "b\0c"s}};
    r = spawn_with("/bin/sh", "/", 80, 24, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "env に NUL が含まれています");
    // A NUL in the variable's name is reported under "env", just like one in its value.
    options.env = {{"A\0B"s, "c"}};
    r = spawn_with("/bin/sh", "/", 80, 24, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().nul_name(), "env");
}

TEST(Spawn, PathShellGetsOverlayLoginArgv0AndExitCode) {
    zuq::test::TempDir dir;
    ScopedEnv a("ZUQ_T_A", "daemon");
    ScopedEnv b("ZUQ_T_B", "keep");
    SpawnOptions options;
    options.login = true;
    // ZUQ_T_A stands in the daemon's environment and twice in the overlay. The last value wins and
    // takes the last place, giving B, C, A with A=two.
    options.env = {{"ZUQ_T_A", "one"}, {"ZUQ_T_C", "x"}, {"ZUQ_T_A", "two"}};
    auto pty = spawn_with(ZUQ_PTY_PROBE, dir.path().string(), 80, 24, options);
    ASSERT_TRUE(pty) << pty.error().text();
    EXPECT_GT(pty->pid(), 0);
    // Nothing has polled yet, so no status is recorded, even if the child should have ended
    // already.
    EXPECT_FALSE(pty->status());
    std::string out = read_master(pty->master(), probe_done);
    // Keeps what follows the last slash: a login shell gets a dash and its base name as argument
    // zero, so "/x/probe" would become "-probe".
    std::string base = std::string(ZUQ_PTY_PROBE).substr(std::string(ZUQ_PTY_PROBE).rfind('/') + 1);
    EXPECT_TRUE(contains(out, "argv0=-" + base + "\r\n")) << out;
    EXPECT_TRUE(contains(out, "cwd=" + dir.path().string() + "\r\n")) << out;
    // The overridden variable stands once, at the end, in the order of env; others pass through.
    EXPECT_EQ(env_lines(out, "ZUQ_T_"),
              (std::vector<std::string>{"ZUQ_T_B=keep", "ZUQ_T_C=x", "ZUQ_T_A=two"}))
        << out;
    // 3 is the probe's exit code when ZUQ_PROBE_EXIT is unset.
    EXPECT_EQ(wait_exit(*pty), 3);
    EXPECT_EQ(pty->status(), 3);
    EXPECT_EQ(pty->poll_exit().value(), 3);  // recorded; asked again without waiting
}

TEST(Spawn, WithoutLoginArgv0IsShellText) {
    SpawnOptions options;
    auto pty = spawn_with(ZUQ_PTY_PROBE, "/", 80, 24, options);
    ASSERT_TRUE(pty) << pty.error().text();
    std::string out = read_master(pty->master(), probe_done);
    // Without login the full path is passed as given, with neither dash nor shortening.
    EXPECT_TRUE(contains(out, std::string("argv0=") + ZUQ_PTY_PROBE + "\r\n")) << out;
    EXPECT_EQ(wait_exit(*pty), 3);
}

TEST(Spawn, BareNameFoundThroughDaemonPath) {
    zuq::test::TempDir dir;
    // A candidate that is not executable comes first: the search goes past it (EACCES).
    ASSERT_EQ(::mkdir((dir / "noexec").c_str(), 0755), 0);
    // Exit code 9 would give it away if this candidate were run after all.
    std::ofstream((dir / "noexec" / "zuqprobe").string()) << "#!/bin/sh\nexit 9\n";
    ::chmod((dir / "noexec" / "zuqprobe").c_str(), 0644);
    ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(ZUQ_PTY_PROBE, (dir / "bin" / "zuqprobe").c_str()), 0);
    // Three entries in order: a directory that does not exist, one whose candidate may not be
    // executed, and the one that works. The search has to get past the first two.
    std::string path =
        "/nonexistent-zuq:" + (dir / "noexec").string() + ":" + (dir / "bin").string();
    // Declared outside the block so that the child can be read and waited for after PATH is
    // restored.
    std::optional<Pty> pty;
    {
        ScopedEnv daemon_path("PATH", path.c_str());
        SpawnOptions options;
        options.login = true;
        // The overlay's PATH is what the shell gets; the search used the daemon's.
        options.env = {{"PATH", "/overlay-path"}, {"ZUQ_T_BARE", "yes"}};
        auto spawned = spawn_with("zuqprobe", "/", 80, 24, options);
        ASSERT_TRUE(spawned) << spawned.error().text();
        pty.emplace(std::move(*spawned));
    }
    std::string out = read_master(pty->master(), probe_done);
    EXPECT_TRUE(contains(out, "argv0=-zuqprobe\r\n")) << out;
    EXPECT_EQ(env_lines(out, "ZUQ_T_BARE"), std::vector<std::string>{"ZUQ_T_BARE=yes"});
    // The whole list is compared, so the daemon's PATH must be gone and not merely followed by the
    // overlay's.
    EXPECT_EQ(env_lines(out, "PATH="), std::vector<std::string>{"PATH=/overlay-path"});
    EXPECT_EQ(wait_exit(*pty), 3);
}

TEST(Spawn, RealLoginShellByBareName) {
    std::optional<Pty> pty;
    {
        ScopedEnv daemon_path("PATH", "/usr/bin:/bin");
        SpawnOptions options;
        options.login = true;
        options.env = {{"TERM", "dumb"}, {"ZUQ_T_LOGIN", "on"}};
        auto spawned = spawn_with("sh", "/", 80, 24, options);
        ASSERT_TRUE(spawned) << spawned.error().text();
        pty.emplace(std::move(*spawned));
    }
    // Can be written before the shell is ready, as the terminal queues input. The terminal may
    // echo this line back, but the echo holds "$0" unexpanded and so cannot satisfy the check for
    // "zero=-sh".
    const std::string line = "echo \"zero=$0 v=$ZUQ_T_LOGIN\"; exit 5\n";
    ASSERT_EQ(::write(pty->master(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // No stop condition: reading goes on until the shell exits and its side of the terminal
    // closes.
    std::string out = read_master(pty->master());
    EXPECT_TRUE(contains(out, "zero=-sh v=on")) << out;
    EXPECT_EQ(wait_exit(*pty), 5);
}

TEST(Spawn, BareNameOfAFileWithoutInterpreterLineRunsUnderSh) {
    zuq::test::TempDir dir;
    ASSERT_EQ(::mkdir((dir / "bin").c_str(), 0755), 0);
    const std::string path = (dir / "bin" / "zuqplain").string();
    // Without a "#!" line the kernel refuses the file with ENOEXEC, and it has to be handed to sh
    // as a script.
    std::ofstream(path) << "echo \"plain:$0\"\nexit 4\n";
    ::chmod(path.c_str(), 0755);
    std::optional<Pty> pty;
    {
        // PATH holds nothing but this directory, so sh itself must be reached by other means than
        // a search through it.
        ScopedEnv daemon_path("PATH", (dir / "bin").c_str());
        auto spawned = spawn_with("zuqplain", "/", 80, 24, {.env = {}, .login = true});
        ASSERT_TRUE(spawned) << spawned.error().text();
        pty.emplace(std::move(*spawned));
    }
    const std::string out = read_master(pty->master());
    // $0 is the path that was found. The login dash does not show here, because sh takes the
    // script's path as $0.
    EXPECT_TRUE(contains(out, "plain:" + path + "\r\n")) << out;
    EXPECT_EQ(wait_exit(*pty), 4);
}

TEST(Spawn, BareNameNotInPathExits127) {
    zuq::test::TempDir dir;
    std::optional<Pty> pty;
    {
        ScopedEnv daemon_path("PATH", dir.path().c_str());
        // The spawn itself succeeds: the missing program is noticed in the child, after the fork,
        // and can be told just through the exit code.
        auto spawned = spawn_with("zuq-no-such-shell", "/", 80, 24, {});
        ASSERT_TRUE(spawned) << spawned.error().text();
        pty.emplace(std::move(*spawned));
    }
    read_master(pty->master());
    EXPECT_EQ(wait_exit(*pty), 127);
}

TEST(Spawn, MissingShellExits127) {
    // A name with a slash is not searched for in PATH; the outcome is 127 as for a bare name.
    auto pty = spawn_with("/nonexistent-zuq/shell", "/", 80, 24, {});
    ASSERT_TRUE(pty) << pty.error().text();
    read_master(pty->master());
    EXPECT_EQ(wait_exit(*pty), 127);
}

TEST(Spawn, NonExecutableShellExits127) {
    zuq::test::TempDir dir;
    // The script would exit with 0, so 127 shows that it was not run.
    std::string path = write_script(dir, "plain", "exit 0\n");
    ::chmod(path.c_str(), 0644);
    auto pty = spawn_with(path, "/", 80, 24, {});
    ASSERT_TRUE(pty) << pty.error().text();
    read_master(pty->master());
    EXPECT_EQ(wait_exit(*pty), 127);
}

TEST(Spawn, VanishedCwdExits126) {
    zuq::test::TempDir dir;
    std::string gone = (dir / "gone").string();
    // Creating and removing the directory gives a path that surely does not exist at spawn time.
    ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
    ASSERT_EQ(::rmdir(gone.c_str()), 0);
    auto pty = spawn_with(ZUQ_PTY_PROBE, gone, 80, 24, {});
    ASSERT_TRUE(pty) << pty.error().text();
    read_master(pty->master());
    // The program is valid and would exit with 3, so 126 comes from the working directory. This
    // keeps it distinct from 127, the code for a shell that cannot be run.
    EXPECT_EQ(wait_exit(*pty), 126);
}

TEST(Spawn, ScriptPrintsEnvironmentAndExits3) {
    zuq::test::TempDir dir;
    // The kernel starts the interpreter with the script's path, which is what $0 shows.
    std::string path = write_script(dir, "three", "echo \"zero=$0\"\nenv\nexit 3\n");
    SpawnOptions options;
    options.env = {{"TERM", "xterm-256color"}, {"ZUQ_T_S", "v"}};
    auto pty = spawn_with(path, "/", 80, 24, options);
    ASSERT_TRUE(pty) << pty.error().text();
    std::string out = read_master(pty->master());
    EXPECT_TRUE(contains(out, "zero=" + path)) << out;
    EXPECT_TRUE(contains(out, "TERM=xterm-256color\r\n")) << out;
    EXPECT_TRUE(contains(out, "ZUQ_T_S=v\r\n")) << out;
    EXPECT_EQ(wait_exit(*pty), 3);
}

TEST(Spawn, SignalDispositionsAndMaskRestoredAndNoDescriptorsLeak) {
    struct sigaction ignore {};
    // An ignored signal stays ignored across exec, and so does a blocked one stay blocked. Unless
    // the child resets both, the shell would inherit them from the daemon.
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_pipe {};
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
    // The child is forked while SIGPIPE is ignored and SIGUSR1 blocked; both are put back before
    // the first check that could leave the test.
    auto pty = spawn_with(ZUQ_PTY_PROBE, "/", 80, 24, {});
    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGPIPE, &old_pipe, nullptr);
    ASSERT_TRUE(pty) << pty.error().text();
    auto handle = pty->handle();
    ASSERT_TRUE(handle);
    std::string out = read_master(pty->master(), probe_done);
    EXPECT_TRUE(contains(out, "sigpipe=dfl\r\n")) << out;
    EXPECT_TRUE(contains(out, "usr1blocked=no\r\n")) << out;
    // Descriptors above 2 in the shell: only ones the test process itself inherited without
    // close-on-exec (from whatever started it); never the master or its duplicate.
    std::size_t at = out.find("fds=");
    ASSERT_NE(at, std::string::npos) << out;
    // Takes the text between "fds=" and the return, for example "5,7,". The trailing comma moves
    // pos to the end after the last number, and an empty list skips the loop.
    std::string list = out.substr(at + 4, out.find('\r', at) - at - 4);
    for (std::size_t pos = 0; pos < list.size();) {
        std::size_t comma = list.find(',', pos);
        int fd = std::atoi(list.substr(pos, comma - pos).c_str());
        pos = comma + 1;
        EXPECT_NE(fd, pty->master());
        EXPECT_NE(fd, handle->fd());
        // Looks the number up in this process: an inherited descriptor is open here without
        // close-on-exec. One that is closed here, or is marked close-on-exec, should not have
        // reached the shell.
        int flags = ::fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && !(flags & FD_CLOEXEC)) << "fd " << fd << " leaked";
    }
    EXPECT_EQ(wait_exit(*pty), 3);
}

TEST(Spawn, TerminalsOpenedAtTheSameMomentStayOutOfEachOthersShells) {
    // Each probe counts the terminal descriptors it holds besides its own 0 to 2: one opened
    // by another thread just before this child was forked leaks into it unless it was
    // close-on-exec from its creation.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    constexpr int kEach = 40;
#else
    // With 8 threads this makes 1200 spawns, against 320 in a sanitizer build.
    constexpr int kEach = 150;
#endif
    constexpr int kThreads = 8;
    std::atomic<int> leaked = 0, failed = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                // The output is not read, which is fine as the probe prints nothing in this mode
                // and so cannot block on a full terminal.
                auto pty = spawn_with(ZUQ_PTY_PROBE, "/", 80, 24,
                                      {.env = {{"ZUQ_PROBE_COUNT_TERMINALS", "1"}}, .login = false});
                if (!pty) {
                    ++failed;
                    continue;
                }
                // The exit code is the probe's count of foreign terminals, so 0 is the good
                // result. Threads just add to the atomic counters; the totals are checked after
                // the joins.
                const auto code = wait_exit(*pty);
                if (!code) {
                    ++failed;
                } else if (*code != 0) {
                    ++leaked;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(leaked, 0) << "shells that held another session's terminal, of " << kThreads * kEach;
}

TEST(Spawn, SigkillGives137) {
    zuq::test::TempDir dir;
    // exec replaces the shell by sleep under the same pid, so the signal below hits the process
    // the Pty watches.
    std::string path = write_script(dir, "wait", "echo ready\nexec sleep 30\n");
    auto pty = spawn_with(path, "/", 80, 24, {});
    ASSERT_TRUE(pty) << pty.error().text();
    read_master(pty->master(), [](const std::string& s) { return contains(s, "ready"); });
    // The outer value says that polling worked, the empty inner one that the child still runs.
    EXPECT_EQ(pty->poll_exit().value(), std::nullopt);
    ASSERT_EQ(::kill(pty->pid(), SIGKILL), 0);
    // A death by signal is reported as 128 plus its number: 128 + 9 = 137.
    EXPECT_EQ(wait_exit(*pty), 137);
}

TEST(Pty, ResizeVisibleToSttyAndOnMaster) {
    zuq::test::TempDir dir;
    // The read holds the script between its two size reports, which leaves room to resize in
    // between.
    std::string path = write_script(dir, "size", "stty size\nread line\nstty size\nexit 0\n");
    auto pty = spawn_with(path, "/", 80, 24, {});
    ASSERT_TRUE(pty) << pty.error().text();
    std::string out =
        read_master(pty->master(), [](const std::string& s) { return contains(s, "24 80"); });
    EXPECT_TRUE(contains(out, "24 80")) << out;
    // resize takes columns first while stty prints rows first, so 132 by 40 is looked for as "40
    // 132".
    ASSERT_TRUE(pty->resize(132, 40));
    winsize ws{};
    ASSERT_EQ(::ioctl(pty->master(), TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_col, 132);
    EXPECT_EQ(ws.ws_row, 40);
    // Completes the pending read, so the second stty runs after the resize.
    ASSERT_EQ(::write(pty->master(), "go\n", 3), 3);
    out = read_master(pty->master(), [](const std::string& s) { return contains(s, "40 132"); });
    EXPECT_TRUE(contains(out, "40 132")) << out;
    EXPECT_EQ(wait_exit(*pty), 0);
    // Zero rows and columns are passed unchanged.
    ASSERT_TRUE(pty->resize(0, 0));
    // The shell has been reaped by now; the size can still be set and read because the Pty keeps
    // its master open.
    ASSERT_EQ(::ioctl(pty->master(), TIOCGWINSZ, &ws), 0);
    EXPECT_EQ(ws.ws_col, 0);
    EXPECT_EQ(ws.ws_row, 0);
}

TEST(Pty, HandleIsCloexecDuplicateAtLeast3) {
    auto pty = spawn_with(ZUQ_PTY_PROBE, "/", 80, 24, {});
    ASSERT_TRUE(pty) << pty.error().text();
    EXPECT_GE(pty->master(), 3);
    EXPECT_TRUE(::fcntl(pty->master(), F_GETFD) & FD_CLOEXEC);
    // Kept outside the block to ask about the number after its owner is gone.
    int fd = -1;
    {
        auto handle = pty->handle();
        ASSERT_TRUE(handle) << zuq_sys::error_text(handle.error());
        fd = handle->fd();
        EXPECT_GE(fd, 3);
        EXPECT_NE(fd, pty->master());
        EXPECT_EQ(handle->pid(), pty->pid());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        // The same terminal: output is readable through the handle.
        std::string out = read_master(fd, probe_done);
        EXPECT_TRUE(contains(out, "argv0=")) << out;
        // Moving hands the descriptor over and leaves -1 behind, so it is closed once, by moved,
        // at the end of the block.
        zuq_sys::pty::PtyHandle moved = std::move(*handle);
        EXPECT_EQ(moved.fd(), fd);
        EXPECT_EQ(handle->fd(), -1);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with its last owner
    EXPECT_EQ(wait_exit(*pty), 3);
}

TEST(Pty, ClosedMasterOperationsFail) {
    auto spawned = spawn_with(ZUQ_PTY_PROBE, "/", 80, 24, {});
    ASSERT_TRUE(spawned);
    // The moved-from Pty serves as the closed one: it has no master and no child, while pty
    // carries on with both.
    Pty pty = std::move(*spawned);
    EXPECT_EQ(spawned->master(), -1);
    auto handle = spawned->handle();
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error(), std::errc::not_connected);
    EXPECT_EQ(zuq_sys::error_text(handle.error()), "PTY は閉じています");
    auto resized = spawned->resize(80, 24);
    ASSERT_FALSE(resized);
    EXPECT_EQ(zuq_sys::error_text(resized.error()), "PTY は閉じています");
    EXPECT_TRUE(spawned->kill());  // moved-from: nothing to signal
    // With no child to wait for, polling is an error and not "still running".
    EXPECT_EQ(spawned->poll_exit().error(), std::errc::no_child_process);
    read_master(pty.master(), probe_done);
    EXPECT_EQ(wait_exit(pty), 3);
}

// The shell leaves a member in its process group that holds SIGTERM and SIGCONT blocked (and
// ignores SIGHUP, which the kernel sends the group when the shell exits), and exits: once the
// shell is reaped, neither kill() nor the release may signal the group. kill() generates its
// signals before it returns, so a signal sent by mistake is pending at the member by then.
TEST(Pty, KillAndReleaseAfterReapSendNothing) {
    zuq::test::TempDir dir;
    // The ignored HUP is inherited by the probe. A script's background job stays in the shell's
    // group, so the group lives on after the shell has exited.
    std::string path = write_script(
        dir, "leave",
        std::string("trap '' HUP\nZUQ_PROBE_HOLD=1 ") + ZUQ_PTY_PROBE + " &\necho \"bg=$!\"\nexit 0\n");
    pid_t group = 0;
    pid_t background = 0;
    {
        auto pty = spawn_with(path, "/", 80, 24, {});
        ASSERT_TRUE(pty) << pty.error().text();
        group = pty->pid();
        std::string out = read_master(pty->master(), [](const std::string& s) {
            // Two processes write here, so "held" and "bg=" may come in either order. The line
            // ending after "bg=" is needed as well, or the pid could be read with digits missing.
            return contains(s, "held") && s.find("\r\n", s.find("bg=")) != std::string::npos &&
                   contains(s, "bg=");
        });
        background = std::atoi(out.substr(out.find("bg=") + 3).c_str());
        ASSERT_GT(background, 0) << out;
        ASSERT_TRUE(contains(out, "held")) << out;
        EXPECT_EQ(wait_exit(*pty), 0);
        EXPECT_TRUE(pty->kill());
        pty->signal_group(SIGTERM);  // ignored too once reaped
    }
    // The masks in /proc keep signal n in bit n-1, so SIGTERM, number 15, is bit 14.
    const std::uint64_t term_and_cont = (1ull << (SIGTERM - 1)) | (1ull << (SIGCONT - 1));
    // Checked first because a pending signal can be seen just while it is blocked; without this,
    // empty masks would prove nothing.
    EXPECT_EQ(status_mask(background, "SigBlk").value_or(0) & term_and_cont, term_and_cont)
        << "the member does not hold the signals";
    // ShdPnd holds signals sent to the process as a whole, SigPnd those sent to its thread. Had
    // the member died, there would be no mask to read, and a missing value does not equal 0
    // either.
    EXPECT_EQ(status_mask(background, "ShdPnd"), 0u) << "the group was signalled";
    EXPECT_EQ(status_mask(background, "SigPnd"), 0u) << "the member was signalled";
    ::killpg(group, SIGKILL);
}

TEST(Pty, KillSignalsTheGroup) {
    zuq::test::TempDir dir;
    // The ignored HUP survives exec, so the exit code below can be put down to SIGTERM. "ready" is
    // printed after the trap is set.
    std::string path = write_script(dir, "wait", "trap '' HUP\necho ready\nexec sleep 30\n");
    auto pty = spawn_with(path, "/", 80, 24, {});
    ASSERT_TRUE(pty) << pty.error().text();
    read_master(pty->master(), [](const std::string& s) { return contains(s, "ready"); });
    ASSERT_TRUE(pty->kill());
    // 128 + 15 = 143: the group's signal ended sleep, which is the child itself.
    EXPECT_EQ(wait_exit(*pty), 128 + SIGTERM);
    EXPECT_TRUE(pty->kill());  // reaped: succeeds without signalling
}

TEST(Pty, KillRightAfterSpawnReachesTheChild) {
    // The child must lead its own group by the time spawn_with returns; otherwise killpg finds
    // no such group, reports success, and the shell keeps running.
    zuq::test::TempDir dir;
    std::string path = write_script(dir, "wait", "exec sleep 30\n");
    // Repeated because the failure depends on timing. No "ready" is awaited on purpose: the signal
    // may arrive before the script has even started.
    for (int round = 0; round < 20; ++round) {
        auto pty = spawn_with(path, "/", 80, 24, {});
        ASSERT_TRUE(pty) << pty.error().text();
        ASSERT_TRUE(pty->kill());
        EXPECT_EQ(wait_exit(*pty), 128 + SIGTERM) << "round " << round;
    }
}

TEST(Pty, ReleaseTerminatesNeverReapedGroup) {
    zuq::test::TempDir dir;
    // HUP (from the master closing) is ignored, so only the release's SIGTERM can end it.
    std::string path = write_script(dir, "wait", "trap '' HUP\necho ready\nexec sleep 30\n");
    // Copied out, since the Pty is gone when the child is looked at.
    pid_t pid = 0;
    {
        auto pty = spawn_with(path, "/", 80, 24, {});
        ASSERT_TRUE(pty) << pty.error().text();
        pid = pty->pid();
        read_master(pty->master(), [](const std::string& s) { return contains(s, "ready"); });
    }
    // waitpid can succeed here just if the release left the child unreaped, so this also relies on
    // the release not collecting it.
    EXPECT_EQ(reap_signal(pid), SIGTERM);
}

TEST(Pty, ReleaseHangsUpAShellThatIgnoresSigterm) {
    // A handle outlives the Pty (as the session's reader holds its own), so closing the master
    // does not hang the terminal up by itself: the release has to.
    zuq::test::TempDir dir;
    // TERM is ignored by the shell and by the sleeps it starts. HUP keeps its default action and
    // is what must end the loop.
    std::string path = write_script(dir, "deaf", "trap '' TERM\necho ready\nwhile :; do sleep 1; done\n");
    pid_t pid = 0;
    std::optional<zuq_sys::pty::PtyHandle> handle;
    {
        auto pty = spawn_with(path, "/", 80, 24, {});
        ASSERT_TRUE(pty) << pty.error().text();
        pid = pty->pid();
        auto made = pty->handle();
        ASSERT_TRUE(made);
        // The handle's duplicate keeps the terminal's master side open past the end of the block.
        handle.emplace(std::move(*made));
        read_master(pty->master(), [](const std::string& s) { return contains(s, "ready"); });
    }
    EXPECT_EQ(reap_signal(pid), SIGHUP) << "the shell outlived its released terminal";
}

TEST(Pty, ShellIgnoringSigtermSurvivesKillUntilSigkill) {
    zuq::test::TempDir dir;
    // "ready" comes after trap and stty, so once it is seen both are in effect. The loop answers
    // with a prefix that the input lacks, which tells its reply from an echoed "ping".
    std::string path = write_script(
        dir, "stubborn",
        "trap '' TERM HUP\nstty -echo\necho ready\nwhile read line; do echo \"echo:$line\"; done\n");
    auto pty = spawn_with(path, "/", 80, 24, {});
    ASSERT_TRUE(pty) << pty.error().text();
    read_master(pty->master(), [](const std::string& s) { return contains(s, "ready"); });
    ASSERT_TRUE(pty->kill());
    // A signal that ends a process does so as it is sent: a shell that still answers a line
    // written after kill() returned has survived it.
    ASSERT_EQ(::write(pty->master(), "ping\n", 5), 5);
    EXPECT_TRUE(contains(
        read_master(pty->master(), [](const std::string& s) { return contains(s, "echo:ping"); }),
        "echo:ping"));
    EXPECT_EQ(pty->poll_exit().value(), std::nullopt);
    // The shell has not been reaped, so signal_group still acts, and SIGKILL cannot be ignored:
    // the exit code is 128 + 9 = 137.
    pty->signal_group(SIGKILL);
    EXPECT_EQ(wait_exit(*pty), 137);
}

}  // namespace
