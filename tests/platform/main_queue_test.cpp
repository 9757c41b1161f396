#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include "platform/main_queue/main_queue.hpp"

namespace zuq::platform {
namespace {

using namespace std::chrono_literals;

struct ManualQueue : ::testing::Test {
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    MainQueue queue{clock};
    std::vector<int> ran;
};

TEST_F(ManualQueue, tasks_run_in_the_order_posted_on_the_thread_that_runs_the_queue) {
    std::vector<std::thread::id> threads;
    for (int i = 0; i < 3; ++i) {
        queue.post([&, i] {
            ran.push_back(i);
            threads.push_back(std::this_thread::get_id());
        });
    }
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(queue.runPending(), 3u);
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
    for (const auto id : threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }
    EXPECT_TRUE(queue.isCurrent());
}

// Whether the thread `tid` of this process is blocked in the kernel on a futex (a condition
// variable's wait), read from /proc.
bool blockedOnFutex(pid_t tid) {
    std::ifstream call("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    call >> number;
    return number == SYS_futex;
}

// Posts a task that notes when the run has begun; once it has, and the running thread `runner`
// is blocked on a futex, the run is waiting for work (a sure point): it has nothing to do and no
// timer would wake it for an hour.
class RunWatch {
  public:
    RunWatch(MainQueue& queue, pid_t runner) : runner_(runner) {
        queue.post([this] { begun_ = true; });
    }
    void awaitWaitingRun() const {
        while (!begun_ || !blockedOnFutex(runner_)) {
            std::this_thread::yield();
        }
    }

  private:
    pid_t runner_;
    std::atomic<bool> begun_{false};
};

TEST_F(ManualQueue, a_post_from_another_thread_wakes_a_waiting_run) {
    const RunWatch watch(queue, ::gettid());
    std::promise<void> done;
    std::thread poster([&] {
        watch.awaitWaitingRun();
        queue.post([&] {
            ran.push_back(1);
            done.set_value();
            queue.stop();
        });
        // Only ends a run that the post failed to wake, so that the test fails instead of hanging.
        if (done.get_future().wait_for(60s) != std::future_status::ready) {
            queue.stop();
        }
    });
    queue.run();
    poster.join();
    EXPECT_EQ(ran, std::vector<int>{1});
}

TEST_F(ManualQueue, timers_run_when_the_clock_reaches_them_and_not_before) {
    queue.postAfter(3600s, [&] { ran.push_back(3600); });
    queue.postAfter(5s, [&] { ran.push_back(5); });
    queue.runPending();
    EXPECT_TRUE(ran.empty());
    clock->advance(4s);
    queue.runPending();
    EXPECT_TRUE(ran.empty());
    clock->advance(1s);
    queue.runPending();
    EXPECT_EQ(ran, (std::vector<int>{5}));
    clock->advance(3594s);
    queue.runPending();
    EXPECT_EQ(ran, (std::vector<int>{5}));
    clock->advance(1s);
    queue.runPending();
    EXPECT_EQ(ran, (std::vector<int>{5, 3600}));
}

TEST_F(ManualQueue, timers_due_together_run_in_the_order_posted_after_waiting_tasks) {
    queue.postAfter(1s, [&] { ran.push_back(1); });
    queue.postAfter(1s, [&] { ran.push_back(2); });
    clock->advance(2s);
    queue.post([&] { ran.push_back(0); });
    queue.runPending();
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
}

TEST_F(ManualQueue, a_cancelled_timer_never_runs_and_cancelling_twice_is_harmless) {
    const auto id = queue.postAfter(1s, [&] { ran.push_back(1); });
    queue.cancel(id);
    queue.cancel(id);
    queue.cancel(12345);
    clock->advance(10s);
    queue.runPending();
    EXPECT_TRUE(ran.empty());
}

TEST_F(ManualQueue, run_returns_once_stopped_from_another_thread_or_from_a_task) {
    const RunWatch watch(queue, ::gettid());
    std::promise<void> returned;
    std::atomic<bool> rescued{false};
    std::thread stopper([&] {
        watch.awaitWaitingRun();
        queue.stop();
        // Only ends a run that stop() failed to wake, so that the test fails instead of hanging.
        if (returned.get_future().wait_for(60s) != std::future_status::ready) {
            rescued = true;
            queue.post([] {});
        }
    });
    queue.run();
    returned.set_value();
    stopper.join();
    EXPECT_FALSE(rescued) << "stop() did not wake the waiting run";

    queue.post([&] {
        ran.push_back(1);
        queue.stop();
    });
    queue.post([&] { ran.push_back(2); });
    queue.run();
    EXPECT_EQ(ran, (std::vector<int>{1}));
    queue.runPending();
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(ManualQueue, run_until_gives_up_after_its_timeout) {
    EXPECT_FALSE(queue.runUntil([] { return false; }, 20ms));
}

TEST(SteadyQueue, a_timer_on_the_steady_clock_wakes_the_run_by_itself) {
    MainQueue queue;
    bool fired = false;
    queue.postAfter(10ms, [&] { fired = true; });
    EXPECT_TRUE(queue.runUntil([&] { return fired; }, 30s));
}

}  // namespace
}  // namespace zuq::platform
