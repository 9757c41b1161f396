// The HTTPS client while the name lookup does not answer (tests/support/blocked_lookup.hpp): a
// stop and the connect limit end the transfer while the lookup is still waiting.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "platform/https/client.hpp"
#include "tests/support/blocked_lookup.hpp"
#include "tests/support/scoped_env.hpp"

namespace zuq::test {
namespace {

using namespace std::chrono_literals;
using https::Error;

// A sink that nothing reaches: there is never a response.
struct Unreached : https::Sink {
    bool response(const https::Response&) override { return true; }
    Take body(std::string_view) override { return Take::all; }
};

class HttpsLookupTest : public ::testing::Test {
  protected:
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

}  // namespace
}  // namespace zuq::test
