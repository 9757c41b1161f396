/*
 * Runs read_file against files, a directory, a named pipe and /proc, comparing the returned bytes
 * or the error code with what is expected. A parameterised table varies size against limit, using
 * contents from pattern that write puts into a temporary directory. The remaining tests cover
 * failures reported by the system, sources whose size is not known beforehand, and a process that
 * has run out of descriptors. The pipe test needs a second thread, and the descriptor test changes
 * a process-wide limit that has to be put back before its last assertions.
 */
#include "base/file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace zuq::base {
namespace {

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so a read_file call that follows sees all the bytes.
void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        // The i / 7 term keeps blocks of 256 bytes from being identical: index 0 gives 0, while
        // index 256 gives 36. A chunk that was dropped, repeated or swapped therefore changes the
        // comparison.
        bytes[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);  // NULs and high bytes included
    }
    return bytes;
}

struct ContentCase {
    const char* name;
    std::size_t size;
    std::size_t limit;
    // True exactly when size <= limit.
    bool fits;
    friend void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }
};

class ReadFile : public ::testing::TestWithParam<ContentCase> {
  protected:
    test::TempDir dir_;
};

TEST_P(ReadFile, returns_every_byte_up_to_the_limit_and_refuses_more) {
    const ContentCase& c = GetParam();
    const std::string bytes = pattern(c.size);
    write(dir_ / "file", bytes);
    const auto read = read_file(dir_ / "file", c.limit);
    if (c.fits) {
        // Stops here on failure, since the next line dereferences the result.
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, bytes);
    } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), std::make_error_code(std::errc::file_too_large));
    }
}

// The limit is inclusive: 4096 bytes pass with a limit of 4096 and 4097 do not. The SIZE_MAX row
// matters because a limit + 1 computed without care would wrap to 0 and refuse everything.
INSTANTIATE_TEST_SUITE_P(Sizes, ReadFile,
                         ::testing::Values(ContentCase{"empty", 0, 100, true},
                                           ContentCase{"empty_with_no_room", 0, 0, true},
                                           ContentCase{"one_byte_over_nothing", 1, 0, false},
                                           ContentCase{"small", 17, 100, true},
                                           ContentCase{"exactly_the_limit", 4096, 4096, true},
                                           ContentCase{"one_byte_over", 4097, 4096, false},
                                           ContentCase{"large_odd_size", (3u << 20) + 5, 8u << 20,
                                                       true},
                                           ContentCase{"far_over", 1u << 20, 1000, false},
                                           ContentCase{"no_limit_at_all", 70000, SIZE_MAX, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadFileErrors, are_the_systems_own) {
    test::TempDir dir;
    const auto missing = read_file(dir / "missing", 100);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::make_error_code(std::errc::no_such_file_or_directory));

    // On Linux a read-only open of a directory succeeds and the read then fails with EISDIR, so
    // errors after the open have to be reported too.
    const auto folder = read_file(dir.path(), 100);
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), std::make_error_code(std::errc::is_a_directory));

    write(dir / "file", "x");
    const auto below_a_file = read_file(dir / "file" / "child", 100);
    ASSERT_FALSE(below_a_file);
    EXPECT_EQ(below_a_file.error(), std::make_error_code(std::errc::not_a_directory));
}

TEST(ReadFileErrors, an_unreadable_file_is_refused) {
    // Permission bits do not stop root, so mode 0 would not produce the expected error.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root reads every file";
    }
    test::TempDir dir;
    write(dir / "secret", "x");
    ::chmod((dir / "secret").c_str(), 0);
    const auto read = read_file(dir / "secret", 100);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::make_error_code(std::errc::permission_denied));
}

// Files whose size says nothing: /proc reports 0 for a file that has content.
TEST(ReadFileSpecial, a_file_that_reports_no_size_is_read_to_its_end) {
    const auto status = read_file("/proc/self/status", 1u << 20);
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_NE(status->find("Name:"), std::string::npos);
    EXPECT_EQ(status->back(), '\n');
}

// A writer that never stops: the reader takes one byte past the limit, refuses, and returns; the
// writer then finds the pipe closed.
TEST(ReadFileSpecial, an_endless_pipe_is_cut_off_at_the_limit) {
    ::signal(SIGPIPE, SIG_IGN);
    test::TempDir dir;
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for writing blocks until a reader opens it, so the writer needs its own
    // thread while read_file opens the other end below.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::string block(65536, 'y');
        // With SIGPIPE ignored, a write to a pipe without readers returns -1 with EPIPE instead of
        // ending the process.
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        EXPECT_EQ(errno, EPIPE);
        ::close(fd);
    });
    const auto read = read_file(fifo, 1u << 20);
    // Joined before any ASSERT, because an early return would destroy a joinable thread and
    // terminate the process. The join returns only once read_file has closed its end; otherwise
    // the writer would stay blocked on a full pipe.
    writer.join();
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::make_error_code(std::errc::file_too_large));
}

// With no descriptor left the read fails with the system's error, and none is lost on any path.
TEST(ReadFileSpecial, reads_fail_cleanly_without_descriptors_and_leak_none) {
    test::TempDir dir;
    write(dir / "file", "content");
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit lowered = saved;
    lowered.rlim_cur = 32;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    for (int round = 0; round < 500; ++round) {
        // Only this call can reveal a leak, as the other two expect failure anyway. They exercise
        // the over-limit and directory paths, and one descriptor lost per round would use up the
        // 32 long before round 500.
        ASSERT_TRUE(read_file(dir / "file", 100)) << "round " << round;
        ASSERT_FALSE(read_file(dir / "file", 3)) << "round " << round;
        ASSERT_FALSE(read_file(dir.path(), 100)) << "round " << round;
    }
    std::vector<int> held;
    // Takes the remaining slots until open itself fails.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        held.push_back(fd);
    }
    const auto starved = read_file(dir / "file", 100);
    for (int fd : held) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    // Checked only after the descriptors are closed and the limit is restored, since a failed
    // ASSERT leaves the test at once.
    ASSERT_FALSE(starved);
    EXPECT_EQ(starved.error(), std::make_error_code(std::errc::too_many_files_open));
}

}  // namespace
}  // namespace zuq::base
