/*
 * Checks how the socket path is derived from the environment, how one holder at a time claims it
 * through a lock file beside it, and how a listening socket is bound there. Locking and binding
 * are separate calls that both prepare the parent folder, and both return variants whose
 * alternative tells the outcome. The helpers look at the result from outside: the mode on disk,
 * whether a connection succeeds, the error's text. Where a second process or another user is
 * needed, a test forks and the child reports its verdict through the exit status.
 */
#include "ptyd/sys/unix.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "ptyd/sys/error.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace unix = zuq_sys::unix;

using zuq::test::ScopedEnv;

// Uses lstat so that a symbolic link is reported as itself, not as its target. A failed lookup
// gives 0, which has no file type, so S_ISREG and S_ISSOCK are false for a missing path.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

// Succeeds as soon as the kernel queues the connection, so nobody has to accept it. The zeroed
// address and the copy length of one less than the array keep sun_path terminated; a longer path
// would be cut short.
bool connects(const std::string& path) {
    zuq::base::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// The fallback text lets this be streamed into any assertion message and makes a comparison with
// an expected error fail readably when the outcome is another alternative.
std::string failed_text(const unix::BindOutcome& outcome) {
    auto* failed = std::get_if<unix::Failed>(&outcome);
    return failed ? zuq_sys::error_text(failed->error) : "(not Failed)";
}

TEST(SocketPath, UnderDataDirRun) {
    {
        ScopedEnv data("ZUQ_DATA_DIR", "/x/data");
        EXPECT_EQ(unix::socket_path("ptyd.sock").value(), "/x/data/run/ptyd.sock");
    }
    {
        // An empty value counts as set: the path becomes relative and HOME is not consulted.
        ScopedEnv data("ZUQ_DATA_DIR", "");
        EXPECT_EQ(unix::socket_path("ptyd.sock").value(), "run/ptyd.sock");
    }
    {
        ScopedEnv data("ZUQ_DATA_DIR", nullptr);
        ScopedEnv home("HOME", "/h");
        EXPECT_EQ(unix::socket_path("ptyd.sock").value(),
                  "/h/Library/Application Support/ZUQ/run/ptyd.sock");
    }
    ScopedEnv data("ZUQ_DATA_DIR", nullptr);
    ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(unix::socket_path("ptyd.sock").error(), "HOME がありません");
}

TEST(TryLock, CreatesFolderAndLockFileAndRefusesASecondHolder) {
    zuq::test::TempDir dir;
    std::string run = (dir / "data" / "run").string();
    std::string sock = run + "/ptyd.sock";
    auto first = unix::try_lock_socket(sock);
    ASSERT_TRUE(std::holds_alternative<unix::Locked>(first));
    int fd = std::get<unix::Locked>(first).fd.get();
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // The mask 07777 drops the file type and keeps the permission, setuid, setgid and sticky bits.
    EXPECT_EQ(mode_of(run) & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(mode_of(run + "/ptyd.lock")));
    // Another process: held elsewhere, and the lock file stays.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so neither the test runner's exit handlers nor the
    // destructor of dir runs a second time in it.
    if (pid == 0) {
        auto second = unix::try_lock_socket(sock);
        ::_exit(std::holds_alternative<unix::LockHeld>(second) ? 0 : 1);
    }
    int status = 0;
    // Beyond reading the verdict, the wait makes sure the child's inherited copy of the lock
    // descriptor is gone. The lock belongs to the open file description, so a surviving copy would
    // keep it held after this process closes its own.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(S_ISREG(mode_of(run + "/ptyd.lock")));
    // Another open file description in this process is refused too.
    EXPECT_TRUE(std::holds_alternative<unix::LockHeld>(unix::try_lock_socket(sock)));
    // Closing the descriptor releases the lock.
    first = unix::LockHeld{};
    EXPECT_TRUE(std::holds_alternative<unix::Locked>(unix::try_lock_socket(sock)));
}

TEST(TryLock, FolderModeSetTo0700OnEveryStart) {
    zuq::test::TempDir dir;
    std::string run = (dir / "run").string();
    // The umask can narrow the mode given to mkdir, so chmod repeats it to make sure the folder
    // starts at exactly 0755.
    ASSERT_EQ(::mkdir(run.c_str(), 0755), 0);
    ::chmod(run.c_str(), 0755);
    auto outcome = unix::try_lock_socket(run + "/ptyd.sock");
    EXPECT_TRUE(std::holds_alternative<unix::Locked>(outcome));
    EXPECT_EQ(mode_of(run) & 07777, 0700u);
    ::chmod(run.c_str(), 0755);
    // The lock in outcome is still held here, and binding has to succeed regardless.
    auto bound = unix::bind_private(run + "/ptyd.sock");
    EXPECT_TRUE(std::holds_alternative<unix::Bound>(bound)) << failed_text(bound);
    EXPECT_EQ(mode_of(run) & 07777, 0700u);
}

// An unusable lock path must come back as LockFailed, not LockHeld, so that it is not mistaken for
// another running holder.
TEST(TryLock, DirectoryAtLockPathIsAnError) {
    zuq::test::TempDir dir;
    std::string run = (dir / "run").string();
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((run + "/ptyd.lock").c_str(), 0700), 0);
    auto outcome = unix::try_lock_socket(run + "/ptyd.sock");
    ASSERT_TRUE(std::holds_alternative<unix::LockFailed>(outcome));
    EXPECT_EQ(zuq_sys::error_text(std::get<unix::LockFailed>(outcome).error),
              "Is a directory (os error 21)");
}

TEST(PrepareFolder, PathWithoutParent) {
    for (const char* path : {"", "/"}) {
        auto lock = unix::try_lock_socket(path);
        ASSERT_TRUE(std::holds_alternative<unix::LockFailed>(lock)) << path;
        // The error has a text of its own yet compares equal to the generic invalid_argument
        // condition, so callers can test for it without matching the text.
        auto ec = std::get<unix::LockFailed>(lock).error;
        EXPECT_EQ(zuq_sys::error_text(ec), "ソケットの親ディレクトリがありません");
        EXPECT_EQ(ec, std::errc::invalid_argument);
        auto bound = unix::bind_private(path);
        EXPECT_EQ(failed_text(bound), "ソケットの親ディレクトリがありません");
    }
}

TEST(Bind, NoFileBindsWithMode0600AndIdentity) {
    zuq::test::TempDir dir;
    std::string sock = (dir / "run" / "ptyd.sock").string();
    auto outcome = unix::bind_private(sock);
    ASSERT_TRUE(std::holds_alternative<unix::Bound>(outcome)) << failed_text(outcome);
    auto& bound = std::get<unix::Bound>(outcome);
    EXPECT_GE(bound.fd.get(), 0);
    EXPECT_TRUE(::fcntl(bound.fd.get(), F_GETFD) & FD_CLOEXEC);
    // 0xF1FF is the file type bits 0170000 plus the permission bits 0777; 0xC180 is S_IFSOCK,
    // 0140000, plus 0600. One comparison covers both type and mode.
    EXPECT_EQ(mode_of(sock) & 0xF1FF, 0xC180u);  // a socket, 0600
    EXPECT_EQ(unix::SocketId::of(sock).value(), bound.id);
    EXPECT_TRUE(connects(sock));
    // Takes the connection that connects() left in the backlog, so one thread can play both sides.
    int accepted = ::accept4(bound.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(accepted, 0);
    ::close(accepted);
}

// The outcome in first keeps the listener open through the second bind. An unchanged identity
// shows that the file was not removed and made again.
TEST(Bind, LiveListenerIsAlreadyRunningAndUntouched) {
    zuq::test::TempDir dir;
    std::string sock = (dir / "run" / "ptyd.sock").string();
    auto first = unix::bind_private(sock);
    ASSERT_TRUE(std::holds_alternative<unix::Bound>(first));
    auto id = std::get<unix::Bound>(first).id;
    EXPECT_TRUE(std::holds_alternative<unix::AlreadyRunning>(unix::bind_private(sock)));
    EXPECT_EQ(unix::SocketId::of(sock).value(), id);
}

TEST(Bind, StaleSocketIsReplaced) {
    zuq::test::TempDir dir;
    std::string sock = (dir / "run" / "ptyd.sock").string();
    unix::SocketId old_id;
    {
        auto first = unix::bind_private(sock);
        ASSERT_TRUE(std::holds_alternative<unix::Bound>(first));
        old_id = std::get<unix::Bound>(first).id;
    }  // the daemon died: the file stays, nobody listens
    EXPECT_TRUE(S_ISSOCK(mode_of(sock)));
    EXPECT_FALSE(connects(sock));
    auto second = unix::bind_private(sock);
    ASSERT_TRUE(std::holds_alternative<unix::Bound>(second)) << failed_text(second);
    // The path is the same, so only the identity can tell the new socket file from the old one.
    EXPECT_NE(std::get<unix::Bound>(second).id, old_id);
    EXPECT_TRUE(connects(sock));
}

TEST(Bind, NonSocketFilesFail) {
    zuq::test::TempDir dir;
    std::string run = (dir / "run").string();
    std::string sock = run + "/ptyd.sock";
    ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
    const std::string text = "ソケット以外のファイルが同じ場所にあります";

    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the bind looks at it.
    std::ofstream(sock) << "x";
    auto outcome = unix::bind_private(sock);
    EXPECT_EQ(failed_text(outcome), text);
    EXPECT_EQ(std::get<unix::Failed>(outcome).error, std::errc::file_exists);
    ::unlink(sock.c_str());

    ASSERT_EQ(::mkdir(sock.c_str(), 0700), 0);
    EXPECT_EQ(failed_text(unix::bind_private(sock)), text);
    ::rmdir(sock.c_str());

    // A symbolic link, even to a live socket.
    std::string live = (dir / "live" / "s").string();
    // live_bound stays in scope so that the link's target really has a listener. The refusal then
    // shows that the link itself is judged, not what it points to.
    auto live_bound = unix::bind_private(live);
    ASSERT_TRUE(std::holds_alternative<unix::Bound>(live_bound));
    ASSERT_EQ(::symlink(live.c_str(), sock.c_str()), 0);
    EXPECT_EQ(failed_text(unix::bind_private(sock)), text);
}

TEST(Bind, PathTooLongForTheAddress) {
    zuq::test::TempDir dir;
    // 120 characters fit in one file name but exceed the 108 bytes Linux gives sun_path, so the
    // folder can exist while the socket's address cannot.
    std::string folder = (dir / std::string(120, 'd')).string();
    std::string sock = folder + "/ptyd.sock";
    ASSERT_GE(sock.size(), sizeof(sockaddr_un{}.sun_path));
    // No file: the address cannot be formed, the bind fails.
    auto outcome = unix::bind_private(sock);
    // The folder must have been created before this failure, since mknod below puts a file in it.
    ASSERT_TRUE(std::holds_alternative<unix::Failed>(outcome));
    EXPECT_EQ(std::get<unix::Failed>(outcome).error, std::errc::invalid_argument);
    // A socket file there: the probe's address cannot be formed, which counts as running.
    ASSERT_EQ(::mknod(sock.c_str(), S_IFSOCK | 0600, 0), 0);
    EXPECT_TRUE(std::holds_alternative<unix::AlreadyRunning>(unix::bind_private(sock)));
    EXPECT_TRUE(S_ISSOCK(mode_of(sock)));
}

TEST(Bind, ProbeWithoutPermissionIsAlreadyRunning) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    }
    zuq::test::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    std::string sock = (dir / "run" / "ptyd.sock").string();
    auto outcome = unix::bind_private(sock);
    ASSERT_TRUE(std::holds_alternative<unix::Bound>(outcome));
    // Only a folder's owner or root may change its mode, and the child's bind sets it to 0700
    // before probing.
    ASSERT_EQ(::chown((dir / "run").c_str(), 65534, 65534), 0);  // the folder becomes theirs
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group goes first, because after setuid the process may no longer change it. Exit
        // code 2 keeps a failed switch apart from a wrong outcome, which exits with 1; the raw
        // status printed below would be 512 or 256.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        // The socket file is root's, mode 0600: connecting is refused with EACCES.
        auto probe = unix::bind_private(sock);
        ::_exit(std::holds_alternative<unix::AlreadyRunning>(probe) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // As owner of the folder the child could have deleted the file, so its survival shows that a
    // refused probe is not taken for a stale socket.
    EXPECT_TRUE(S_ISSOCK(mode_of(sock)));
}

TEST(SocketId, ChangesWithModeAndFailsForMissingPath) {
    zuq::test::TempDir dir;
    std::string sock = (dir / "run" / "ptyd.sock").string();
    auto outcome = unix::bind_private(sock);
    ASSERT_TRUE(std::holds_alternative<unix::Bound>(outcome));
    auto id = std::get<unix::Bound>(outcome).id;
    // A change stamps the file with the file system's clock, which moves in ticks: once a file
    // touched beside the socket bears a later time than the socket, so does any change after.
    const std::string beside = (dir / "run" / "tick").string();
    ASSERT_TRUE(std::ofstream(beside));
    // Touches the file again until its change time is later than the socket's. Pairs compare
    // seconds first, then nanoseconds: (10, 5) is later than (9, 900). Without this wait the chmod
    // could fall into the same tick and leave the change time as it was.
    ASSERT_TRUE(zuq::test::eventually([&] {
        struct stat st {};
        return ::utimensat(AT_FDCWD, beside.c_str(), nullptr, 0) == 0 &&
               ::lstat(beside.c_str(), &st) == 0 &&
               std::pair(std::int64_t{st.st_ctim.tv_sec}, std::int64_t{st.st_ctim.tv_nsec}) >
                   std::pair(id.ctime, id.ctime_nsec);
    }));
    ASSERT_EQ(::chmod(sock.c_str(), 0644), 0);
    EXPECT_NE(unix::SocketId::of(sock).value(), id);
    auto missing = unix::SocketId::of((dir / "none").string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

}  // namespace
