#include "base/fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace zuq::base {
namespace {

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

int open_null() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

// Lowers the descriptor limit for one scope, so that a leak shows within a few hundred opens.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  private:
    rlimit saved_{};
};

TEST(Fd, an_empty_owner_holds_nothing) {
    const Fd fd;
    EXPECT_FALSE(fd);
    EXPECT_FALSE(fd.valid());
    EXPECT_EQ(fd.get(), -1);
}

TEST(Fd, closes_its_descriptor_when_it_dies) {
    int raw;
    {
        const Fd fd(open_null());
        raw = fd.get();
        EXPECT_TRUE(fd);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));
}

TEST(Fd, a_move_hands_over_the_descriptor_and_closes_what_the_target_held) {
    Fd a(open_null());
    Fd b(open_null());
    const int first = a.get();
    const int second = b.get();

    Fd c(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(c.get(), first);

    c = std::move(b);
    EXPECT_FALSE(b);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(c.get(), second);
    EXPECT_FALSE(is_open(first));
    EXPECT_TRUE(is_open(second));

    Fd& alias = c;
    c = std::move(alias);
    EXPECT_EQ(c.get(), second) << "a move onto itself keeps the descriptor";
    EXPECT_TRUE(is_open(second));
}

TEST(Fd, release_gives_up_ownership_without_closing) {
    Fd fd(open_null());
    const int raw = fd.release();
    EXPECT_FALSE(fd);
    EXPECT_TRUE(is_open(raw));
    ::close(raw);
}

TEST(Fd, reset_closes_the_old_descriptor_unless_it_is_taken_again) {
    Fd fd(open_null());
    const int first = fd.get();
    fd.reset(first);
    EXPECT_TRUE(is_open(first)) << "taking the same descriptor again must not close it";

    const int second = open_null();
    fd.reset(second);
    EXPECT_FALSE(is_open(first));
    EXPECT_EQ(fd.get(), second);

    fd.reset();
    EXPECT_FALSE(fd);
    EXPECT_FALSE(is_open(second));
}

// Far more descriptors pass through owners than the process may hold at once: every path that
// drops one (death, move assignment, reset) must close it, or the opens start failing.
TEST(Fd, many_owners_in_turn_never_run_the_process_out_of_descriptors) {
    const DescriptorLimit limit(64);
    for (int round = 0; round < 1000; ++round) {
        Fd dies(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(dies) << "round " << round << ": " << std::strerror(errno);
        Fd target(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        target = std::move(dies);
        target.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(target) << "round " << round << ": " << std::strerror(errno);
    }
}

// An owner built from a failed open holds nothing and closes nothing when it dies.
TEST(Fd, a_failed_open_leaves_an_empty_owner) {
    std::vector<Fd> held;
    const DescriptorLimit limit(32);
    for (;;) {
        Fd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!fd) {
            EXPECT_EQ(errno, EMFILE);
            EXPECT_EQ(fd.get(), -1);
            break;
        }
        held.push_back(std::move(fd));
        ASSERT_LT(held.size(), 64u);
    }
    const int last = held.back().get();
    held.pop_back();
    EXPECT_FALSE(is_open(last));
    EXPECT_TRUE(Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC))) << "the freed slot is usable";
}

}  // namespace
}  // namespace zuq::base
