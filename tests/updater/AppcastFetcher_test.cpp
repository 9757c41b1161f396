// The updater's own feed download against a loopback HTTPS server.

#include "updater/AppcastFetcher.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <mutex>
#include <vector>

#include "tests/support/connect_proxy.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/scoped_env.hpp"

namespace zuq::updater {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;  // only ends a hung test

// The name of the delivering thread travels with the result, so a test can check where the
// completion ran as well as what it got.
struct Outcome {
    AppcastFetcher::Result result;
    std::string thread;
};

// Collects completions from the session thread.
class Completions {
  public:
    // Call order fixes the index that get() takes, whichever transfer ends first. The promise sits
    // in a shared_ptr because a promise can only be moved, and a lambda that held one directly
    // could not be copied. The lambda also keeps this object's address, so a Completions must
    // outlive the fetcher it serves.
    AppcastFetcher::Completion add() {
        auto promise = std::make_shared<std::promise<Outcome>>();
        futures_.push_back(promise->get_future());
        return [this, promise](AppcastFetcher::Result result) {
            // Linux limits a thread name to 15 characters and a null, so 16 bytes hold any name.
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            {
                // The entry goes in before the promise is set. A test that has its outcome from
                // get() therefore finds that completion in order() too. The text must also be
                // copied here, before the result is moved away below.
                std::lock_guard lock(mutex_);
                order_.push_back(result ? *result : result.error().errorDescription());
            }
            // A promise takes one value, and a second set_value throws. A repeated completion
            // would already have added its entry to order_ by then.
            promise->set_value(Outcome{std::move(result), name});
        };
    }
    // The outcome moves out of its future, so each index can be fetched once. An index that add()
    // has not handed out throws from at().
    Outcome get(std::size_t i) {
        EXPECT_EQ(futures_.at(i).wait_for(kWait), std::future_status::ready);
        return futures_.at(i).get();
    }
    // Returns a copy made under the lock, since a completion may append from the session thread at
    // the same time.
    std::vector<std::string> order() {
        std::lock_guard lock(mutex_);
        return order_;
    }

  private:
    std::vector<std::future<Outcome>> futures_;
    std::mutex mutex_;
    std::vector<std::string> order_;
};

class FetcherTest : public ::testing::Test {
  protected:
    FetcherTest()
        : server_([this](const test::Request& request) { return serve(request); }),
          caFile_("ZUQ_CA_FILE", server_.ca_file().c_str()) {}

    // Opens the gate before the members are destroyed. Otherwise a handler held in /slow would
    // still be waiting while server_ goes away, because open_ is destroyed after it.
    ~FetcherTest() override { release(); }

    test::Reply serve(const test::Request& request) {
        if (request.path() == "/slow") {
            // Waiting on a shared future does not use it up, so several /slow requests can wait
            // here and one release() frees them together.
            gate_.wait();
            return test::Reply::text("slow");
        }
        if (request.path() == "/empty") {
            return test::Reply::status_only(204);
        }
        if (request.path() == "/feed") {
            return test::Reply::text("<rss/>");
        }
        if (request.path() == "/stall") {
            test::Reply reply = test::Reply::text("late");
            reply.delay = 60s;  // the server's stop ends the wait
            return reply;
        }
        if (request.path() == "/trickle") {
            test::Reply reply = test::Reply::text(std::string(2000, 'x'));
            // 2000 bytes at 400 a second take five seconds. Data keeps arriving all the while,
            // unlike in /stall.
            reply.bytes_per_second = 400;
            return reply;
        }
        return test::Reply::status_only(404);
    }

    // Safe to repeat: a test may open the gate and the destructor then calls this again. A second
    // bare set_value would throw, and an exception leaving the destructor would end the test
    // program.
    void release() {
        std::call_once(released_, [&] { open_.set_value(); });
    }

    platform::URL url(const std::string& path) {
        return *platform::URL::parse(server_.url("127.0.0.1", path));
    }

    // Declaration order matters from here down: gate_ is made from open_, the handler in server_
    // waits on gate_, and caFile_ takes its path from server_.
    std::promise<void> open_;
    std::shared_future<void> gate_ = open_.get_future().share();
    std::once_flag released_;
    test::HttpsServer server_;
    test::ScopedEnv caFile_;
    Completions completions_;
};

TEST_F(FetcherTest, a_2xx_gives_the_body_and_another_status_its_number) {
    AppcastFetcher fetcher;
    fetcher.fetch(url("/feed"), completions_.add());
    fetcher.fetch(url("/empty"), completions_.add());
    fetcher.fetch(url("/missing"), completions_.add());
    const Outcome feed = completions_.get(0);
    ASSERT_TRUE(feed.result);
    EXPECT_EQ(*feed.result, "<rss/>");
    EXPECT_EQ(feed.thread, "zuq-appcast");
    const Outcome empty = completions_.get(1);
    ASSERT_TRUE(empty.result);
    // A 204 carries no body but is still a 2xx, so it succeeds with an empty string.
    EXPECT_EQ(*empty.result, "");
    EXPECT_EQ(completions_.get(2).result.error(), ZUQUpdaterError::appcastUnavailable("HTTP 404"));
}

TEST_F(FetcherTest, transfers_run_side_by_side) {
    AppcastFetcher fetcher;
    fetcher.fetch(url("/slow"), completions_.add());
    fetcher.fetch(url("/feed"), completions_.add());
    // The gate is still closed, so this result can arrive only if the second transfer does not
    // queue behind the first.
    EXPECT_TRUE(completions_.get(1).result);  // while the first still waits
    release();
    EXPECT_EQ(*completions_.get(0).result, "slow");
    EXPECT_EQ(completions_.order(), (std::vector<std::string>{"<rss/>", "slow"}));
}

TEST_F(FetcherTest, a_plain_http_location_is_refused_without_a_request) {
    AppcastFetcher fetcher;
    fetcher.fetch(
        *platform::URL::parse("http://127.0.0.1:" + std::to_string(server_.port()) + "/feed"),
        completions_.add());
    const Outcome outcome = completions_.get(0);
    ASSERT_FALSE(outcome.result);
    EXPECT_TRUE(std::holds_alternative<ZUQUpdaterError::AppcastUnavailable>(
        outcome.result.error().value()));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(FetcherTest, a_transfer_without_data_ends_after_the_session_time_out) {
    // The one-second limit is the second value. The server holds its reply for 60 seconds, and the
    // 30-second first value is too long to be what ends the transfer early.
    AppcastFetcher fetcher(AppcastFetcher::Timeouts{30s, 1s});
    fetcher.fetch(url("/stall"), completions_.add());
    const Outcome outcome = completions_.get(0);
    ASSERT_FALSE(outcome.result);
    EXPECT_NE(outcome.result.error().errorDescription().find("更新を確認できません: "),
              std::string::npos);
}

TEST_F(FetcherTest, a_slow_transfer_ends_after_the_request_time_out) {
    // The values are swapped against the test above: now the first is one second, shorter than the
    // five the body needs.
    AppcastFetcher fetcher(AppcastFetcher::Timeouts{1s, 30s});
    fetcher.fetch(url("/trickle"), completions_.add());  // five seconds of data
    ASSERT_FALSE(completions_.get(0).result);
}

TEST_F(FetcherTest, destroying_the_fetcher_abandons_transfers_and_completes_each_once) {
    auto fetcher = std::make_unique<AppcastFetcher>();
    fetcher->fetch(url("/slow"), completions_.add());
    fetcher->fetch(url("/slow"), completions_.add());
    // Both requests must have reached the server first, so that the reset below meets transfers in
    // progress.
    ASSERT_TRUE(test::eventually([&] { return server_.requests().size() == 2; }));
    fetcher.reset();
    // The gate has not been opened, so neither transfer can have a reply, and the outcomes must
    // come from the fetcher's destruction.
    EXPECT_EQ(completions_.get(0).result.error(), ZUQUpdaterError::appcastUnavailable("cancelled"));
    EXPECT_EQ(completions_.get(1).result.error(), ZUQUpdaterError::appcastUnavailable("cancelled"));
    EXPECT_EQ(completions_.order().size(), 2u);
}

// Behind a company proxy (https_proxy): the feed comes through the proxy's tunnel, and a proxy
// that refuses the tunnel is named in the error rather than taken for the feed's server.
TEST_F(FetcherTest, a_feed_comes_through_a_connect_proxy) {
    test::ConnectProxy proxy;
    test::ProxyVariables env(proxy);
    {
        // The block ends the fetcher before the counts below are read.
        AppcastFetcher fetcher;
        fetcher.fetch(url("/feed"), completions_.add());
        const Outcome feed = completions_.get(0);
        ASSERT_TRUE(feed.result) << feed.result.error().errorDescription();
        EXPECT_EQ(*feed.result, "<rss/>");
        proxy.refuse(407);
        fetcher.fetch(url("/feed"), completions_.add());
        EXPECT_EQ(completions_.get(1).result.error(),
                  ZUQUpdaterError::appcastUnavailable("proxy refused: HTTP 407"));
    }
    const std::string target = "127.0.0.1:" + std::to_string(server_.port());
    // The proxy was asked twice for the same target, but the refused request opened no tunnel and
    // so brought the feed server no second connection.
    EXPECT_EQ(proxy.targets(), (std::vector<std::string>{target, target}));
    EXPECT_EQ(proxy.tunnels(), 1u);
    EXPECT_EQ(server_.connections(), 1u);
}

}  // namespace
}  // namespace zuq::updater
