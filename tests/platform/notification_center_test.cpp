/*
 * Checks how notifications travel: post() puts a delivery on the main queue, and the observers of
 * that name are called when the queue runs, on the thread that runs it. The observers write into
 * state of the test, which needs no lock because they run on the test's own thread. Who is called
 * is settled at delivery, so removals made after the post still count.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "platform/notification_center/notification_center.hpp"

namespace zuq::platform {
namespace {

using namespace std::chrono_literals;

struct Centre : ::testing::Test {
    MainQueue queue;
    NotificationCenter centre{queue};
    std::vector<std::string> heard;
};

TEST_F(Centre, a_post_from_another_thread_reaches_observers_of_its_name_on_the_queue) {
    const int sender = 0;
    std::thread::id deliveredOn;
    const void* deliveredSender = nullptr;
    centre.addObserver("Restart", [&](const Notification& n) {
        heard.push_back("first " + n.name);
        deliveredOn = std::this_thread::get_id();
        deliveredSender = n.sender;
    });
    centre.addObserver("Restart", [&](const Notification&) { heard.push_back("second"); });
    centre.addObserver("Other", [&](const Notification&) { heard.push_back("other"); });
    // The join makes sure the delivery is already queued, so the empty list below shows that
    // posting does not call observers itself.
    std::thread([&] { centre.post("Restart", &sender); }).join();
    EXPECT_TRUE(heard.empty());  // nothing before the queue runs
    ASSERT_TRUE(queue.runUntil([&] { return heard.size() >= 2; }, 30s));
    // Runs whatever is left, so that a wrong call of the "Other" observer would show up in the
    // list.
    queue.runPending();
    EXPECT_EQ(heard, (std::vector<std::string>{"first Restart", "second"}));
    EXPECT_EQ(deliveredOn, std::this_thread::get_id());
    EXPECT_EQ(deliveredSender, &sender);
}

TEST_F(Centre, an_observer_removed_before_delivery_is_not_called) {
    const auto token =
        centre.addObserver("Restart", [&](const Notification&) { heard.push_back("removed"); });
    centre.post("Restart");
    centre.removeObserver(token);
    centre.removeObserver(token);
    queue.runPending();
    EXPECT_TRUE(heard.empty());
}

TEST_F(Centre, an_observer_removed_by_an_earlier_one_in_the_same_delivery_is_skipped) {
    NotificationCenter::Token second = 0;
    centre.addObserver("Restart", [&](const Notification&) {
        heard.push_back("first");
        // Captured by reference, because the token is assigned only after this observer has been
        // added.
        centre.removeObserver(second);
    });
    second = centre.addObserver("Restart", [&](const Notification&) { heard.push_back("second"); });
    centre.post("Restart");
    queue.runPending();
    EXPECT_EQ(heard, (std::vector<std::string>{"first"}));
}

TEST_F(Centre, an_observer_holding_its_target_weakly_neither_keeps_it_nor_touches_it_once_gone) {
    auto target = std::make_shared<int>(0);
    centre.addObserver("Restart", [weak = std::weak_ptr<int>(target)](const Notification&) {
        if (const auto t = weak.lock()) {
            ++*t;
        }
    });
    centre.post("Restart");
    queue.runPending();
    EXPECT_EQ(*target, 1);
    std::weak_ptr<int> watch = target;
    target.reset();
    EXPECT_TRUE(watch.expired());
    centre.post("Restart");
    // The delivery still runs as one task. The observer is called, fails to lock its target and
    // does nothing.
    EXPECT_EQ(queue.runPending(), 1u);
}

TEST_F(Centre, deliveries_still_queued_survive_the_centre) {
    auto own = std::make_unique<NotificationCenter>(queue);
    own->addObserver("Restart", [&](const Notification&) { heard.push_back("late"); });
    own->post("Restart");
    // Destroys the centre while its delivery waits in the queue, so the task must not reach back
    // into the centre object.
    own.reset();
    queue.runPending();
    EXPECT_EQ(heard, (std::vector<std::string>{"late"}));
}

}  // namespace
}  // namespace zuq::platform
