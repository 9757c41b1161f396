// The HTTPS client while the name lookup does not answer (tests/support/blocked_lookup.hpp): a
// stop and the connect limit end the transfer while the lookup is still waiting.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/https/client.hpp"
#include "tests/support/blocked_lookup.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/thread_shortage.hpp"

namespace zuq::test {
namespace {

using namespace std::chrono_literals;
using https::Error;

// A sink that nothing reaches: there is never a response.
struct Unreached : https::Sink {
    bool response(const https::Response&) override { return true; }
    Take body(std::string_view) override { return Take::all; }
};

// The names of this process's threads.
std::vector<std::string> threadNames() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) {
            names.push_back(name);
        }
    }
    return names;
}

std::size_t threadsNamed(const std::string& name) {
    const auto names = threadNames();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

class HttpsLookupTest : public ::testing::Test {
  protected:
    // The lookups have been let go by now: every transfer's handles are let go too, before the
    // next test (or the program's end).
    void TearDown() override {
        EXPECT_TRUE(eventually([] { return threadsNamed("hop-letgo") == 0; }))
            << ::testing::PrintToString(threadNames());
    }

    https::Request request() const {
        https::Request r;
        r.url = std::string("https://") + BlockedLookup::kHost + "/model.bin";
        return r;
    }

    // Makes, runs and lets go a transfer of `r` on a thread of its own, calls `interrupt` once
    // the lookup waits, and gives the transfer's result if the transfer was over, its object
    // gone, while the lookup was still waiting; nothing if that did not happen within a generous
    // deadline. Either way the lookup is let go before this returns, so that the transfer's
    // thread ends.
    std::optional<std::expected<https::Response, Error>> runInterrupted(
        const https::Request& r, const std::function<void()>& interrupt) {
        std::optional<BlockedLookup> lookup(std::in_place);
        std::stop_source stop;
        stopSource = &stop;
        std::promise<std::expected<https::Response, Error>> done;
        auto result = done.get_future();
        std::thread running([&] {
            std::optional<std::expected<https::Response, Error>> outcome;
            {
                https::Transfer transfer(r);
                Unreached sink;
                outcome = transfer.run(sink, stop.get_token());
            }
            done.set_value(std::move(*outcome));
        });
        EXPECT_TRUE(lookup->wait_until_waiting(1));
        interrupt();
        const bool returned = result.wait_for(30s) == std::future_status::ready;
        const bool lookupWaited = lookup->waiting() == 1;
        lookup.reset();  // lets the lookup go, and waits until it has returned
        running.join();
        stopSource = nullptr;
        if (!returned || !lookupWaited) {
            return std::nullopt;
        }
        return result.get();
    }

    // No proxy: the name looked up is the server's own.
    ScopedEnv noProxies[4] = {{"https_proxy", nullptr},
                              {"HTTPS_PROXY", nullptr},
                              {"all_proxy", nullptr},
                              {"ALL_PROXY", nullptr}};
    std::stop_source* stopSource = nullptr;
};

TEST_F(HttpsLookupTest, a_stop_ends_the_transfer_while_the_lookup_still_waits) {
    for (bool byFlag : {false, true}) {
        SCOPED_TRACE(byFlag ? "stopWhen" : "stop token");
        std::atomic<bool> flag{false};
        https::Request r = request();
        r.limits.connect = 1h;  // far off: only the stop can end it
        if (byFlag) {
            r.stopWhen = [&flag] { return flag.load(); };
        }
        const auto result = runInterrupted(r, [&] {
            if (byFlag) {
                flag = true;
            } else {
                stopSource->request_stop();
            }
        });
        ASSERT_TRUE(result) << "the stop waited for the lookup";
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().kind, Error::Kind::cancelled);
    }
}

TEST_F(HttpsLookupTest, the_connect_limit_ends_the_transfer_while_the_lookup_still_waits) {
    https::Request r = request();
    r.limits.connect = 100ms;
    const auto result = runInterrupted(r, [] {});
    ASSERT_TRUE(result) << "the connect limit waited for the lookup";
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().kind, Error::Kind::timedOut) << result->error().message;
}

// A stop that lands just as the lookup ends: the lookup is let go at the moment the stopped
// transfer first lets go of a lock on its way out, which is where it gives up on the lookup, and
// the transfer's thread waits there until the lookup has ended. Whatever then frees the lookup's
// state must do so once, and not under the lookup (a sanitizer, or the C library's heap checks,
// would stop the program).
TEST_F(HttpsLookupTest, a_stop_as_the_lookup_ends_frees_its_state_once) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        BlockedLookup lookup;
        std::atomic<bool> stopping{false};
        https::Request r = request();
        r.limits.connect = 1h;
        r.stopWhen = [&] {
            if (!stopping.load()) {
                return false;
            }
            lookup.release_after_next_unlock(20ms);
            return true;
        };
        std::expected<https::Response, Error> result;
        std::thread running([&] {
            https::Transfer transfer(r);
            Unreached sink;
            result = transfer.run(sink);
        });
        ASSERT_TRUE(lookup.wait_until_waiting(1));
        stopping = true;
        running.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Error::Kind::cancelled);
    }
}

// Transfers stopped in their lookups, while another thread keeps resuming them, return at once
// and leave a thread each that waits for its lookup; once the lookups end, those threads end too
// (the transfers' objects having long gone).
TEST_F(HttpsLookupTest, the_threads_of_stopped_lookups_end_once_the_lookups_do) {
    constexpr std::size_t kTransfers = 8;
    {
        BlockedLookup lookup;
        https::Request r = request();
        r.limits.connect = 1h;
        std::vector<std::unique_ptr<https::Transfer>> transfers;
        std::vector<std::stop_source> stops(kTransfers);
        std::vector<std::thread> running;
        for (std::size_t i = 0; i < kTransfers; ++i) {
            transfers.push_back(std::make_unique<https::Transfer>(r));
            running.emplace_back([transfer = transfers.back().get(), token = stops[i].get_token()] {
                Unreached sink;
                const auto result = transfer->run(sink, token);
                ASSERT_FALSE(result);
                EXPECT_EQ(result.error().kind, Error::Kind::cancelled);
            });
        }
        ASSERT_TRUE(lookup.wait_until_waiting(kTransfers));
        std::atomic<bool> resuming{true};
        std::thread resumer([&] {
            while (resuming.load()) {
                for (const auto& transfer : transfers) {
                    transfer->resume();
                }
            }
        });
        for (std::stop_source& stop : stops) {
            stop.request_stop();
        }
        for (std::thread& t : running) {
            t.join();
        }
        resuming = false;
        resumer.join();
        transfers.clear();
        EXPECT_EQ(lookup.waiting(), kTransfers);
        EXPECT_EQ(threadsNamed("hop-letgo"), kTransfers);
    }  // lets the lookups go
    // Each has joined its lookup's thread before it ends.
    EXPECT_TRUE(eventually([] { return threadsNamed("hop-letgo") == 0; }))
        << ::testing::PrintToString(threadNames());
}

// A process that can start no more threads: a transfer stopped in its lookup then waits for the
// lookup to end, rather than free anything under it, and ends as a stopped transfer.
TEST_F(HttpsLookupTest, with_no_thread_to_spare_a_stop_waits_for_the_lookup) {
    BlockedLookup lookup;
    std::stop_source stop;
    https::Request r = request();
    r.limits.connect = 1h;
    std::promise<std::expected<https::Response, Error>> done;
    auto result = done.get_future();
    std::thread running([&] {
        https::Transfer transfer(r);
        Unreached sink;
        done.set_value(transfer.run(sink, stop.get_token()));
    });
    ASSERT_TRUE(lookup.wait_until_waiting(1));
    {
        ThreadShortage shortage;
        stop.request_stop();
        EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout);
        EXPECT_EQ(lookup.waiting(), 1u);
    }
    lookup.release();
    running.join();
    const auto ended = result.get();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, Error::Kind::cancelled);
    EXPECT_EQ(threadsNamed("hop-letgo"), 0u);
}

}  // namespace
}  // namespace zuq::test
