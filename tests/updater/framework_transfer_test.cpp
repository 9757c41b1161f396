/*
 * Exercises the transfer functions: which URLs count as secure, how parameters join a URL, and how
 * a fetch to memory or to a descriptor succeeds or fails. The URL tests work on strings alone,
 * while the others share a fixture with a local HTTPS server whose authority the client finds
 * through an environment variable. A test shapes the server's answers by assigning the fixture's
 * reply function before it fetches. A failed fetch carries its reason as text in error().
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "base/fd.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixtures.hpp"
#include "updater/framework/transfer.hpp"

namespace zuq::update_framework {
namespace {

using namespace std::chrono_literals;

TEST(Transfer, only_absolute_https_urls_with_a_host_are_secure) {
    EXPECT_TRUE(isSecureUrl("https://updates.test/appcast.xml"));
    // The scheme is matched without regard to case, and a port or a query does not matter.
    EXPECT_TRUE(isSecureUrl("HTTPS://updates.test:8443/a?b=c"));
    EXPECT_TRUE(isSecureUrl("https://127.0.0.1:1/"));
    for (const char* url :
         {"http://updates.test/appcast.xml", "https:///appcast.xml", "https:/appcast.xml",
          "file:///etc/passwd", "updates.test/appcast.xml", "ftp://updates.test/x", ""}) {
        EXPECT_FALSE(isSecureUrl(url)) << url;
    }
}

TEST(Transfer, parameters_are_appended_percent_encoded_to_any_query_before_a_fragment) {
    const std::vector<FeedParameter> parameters{{"version", "1.0 beta", "", ""},
                                                {"a&b", "c=d", "", ""}};
    // Separators inside a name or value must be escaped, or the server would split them into
    // further pairs: "a&b" becomes a%26b and "c=d" becomes c%3Dd. A space becomes %20, not a plus
    // sign.
    EXPECT_EQ(withQuery("https://u.test/feed", parameters),
              "https://u.test/feed?version=1.0%20beta&a%26b=c%3Dd");
    EXPECT_EQ(withQuery("https://u.test/feed?x=1", parameters),
              "https://u.test/feed?x=1&version=1.0%20beta&a%26b=c%3Dd");
    // A query that is already open but empty takes the first pair directly, with no "&" before it.
    EXPECT_EQ(withQuery("https://u.test/feed?", {{"k", "v", "", ""}}), "https://u.test/feed?k=v");
    // What follows "#" is not sent to a server, so the pairs have to go in front of it.
    EXPECT_EQ(withQuery("https://u.test/feed#top", {{"k", "v", "", ""}}),
              "https://u.test/feed?k=v#top");
    EXPECT_EQ(withQuery("https://u.test/feed", {}), "https://u.test/feed");
}

struct Fetch : ::testing::Test {
    // The handler reads reply at each request instead of keeping a copy, so assigning reply
    // changes what the running server answers.
    test::HttpsServer server{[this](const test::Request& request) { return reply(request); }};
    // Has to be declared after server: members are initialised in declaration order, and this one
    // takes its path from the server.
    test::ScopedEnv caFile{"ZUQ_CA_FILE", server.ca_file().c_str()};
    std::function<test::Reply(const test::Request&)> reply = [](const test::Request&) {
        return test::Reply::text("feed");
    };
    // Atomic because one thread sets it while another is inside the transfer.
    std::atomic<bool> cancel{false};
};

TEST_F(Fetch, a_redirect_is_followed_only_to_https) {
    reply = [this](const test::Request& request) {
        if (request.path() == "/moved") {
            return test::Reply::redirect(302, server.url("127.0.0.1", "/feed"));
        }
        if (request.path() == "/plain") {
            return test::Reply::redirect(
                302, "http://127.0.0.1:" + std::to_string(server.port()) + "/feed");
        }
        return test::Reply::text("feed");
    };
    EXPECT_EQ(fetchToMemory(server.url("127.0.0.1", "/moved"), 100, cancel), "feed");
    EXPECT_FALSE(fetchToMemory(server.url("127.0.0.1", "/plain"), 100, cancel));
}

TEST_F(Fetch, a_body_over_the_limit_and_a_status_outside_2xx_fail) {
    // The body "feed" has 4 bytes, one over the limit of 3.
    EXPECT_FALSE(fetchToMemory(server.url("127.0.0.1", "/feed"), 3, cancel));
    // 304 is below the 4xx and 5xx error ranges, so a check for errors alone would let it pass as
    // success.
    reply = [](const test::Request&) { return test::Reply::status_only(304); };
    const auto status = fetchToMemory(server.url("127.0.0.1", "/feed"), 100, cancel);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "HTTP 304");
}

TEST_F(Fetch, a_server_that_trusts_no_known_authority_is_refused) {
    // Replaces the fixture's setting for this test, so the request that works elsewhere must now
    // fail on the server's certificate.
    test::ScopedEnv noCa("ZUQ_CA_FILE", nullptr);
    EXPECT_FALSE(fetchToMemory(server.url("127.0.0.1", "/feed"), 100, cancel));
}

TEST_F(Fetch, cancelling_ends_a_stalled_download) {
    reply = [](const test::Request&) {
        test::Reply stalled = test::Reply::text(std::string(1000, 'x'));
        // The limit passed below equals the full 1000 bytes, so the stalled body cannot fail by
        // size.
        stalled.stall_after = 100;
        return stalled;
    };
    test::TempDir dir;
    base::Fd fd(::open((dir / "archive").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    std::thread canceller([this] {
        // Once the transfer is under way: only the cancellation can end it (no limit is near).
        ASSERT_TRUE(test::eventually([this] { return server.requests().size() == 1; }));
        cancel = true;
    });
    const auto fetched = fetchToFile(server.url("127.0.0.1", "/a"), fd.get(), 1000, cancel);
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a thread that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error(), "cancelled");
}

// Behind a company proxy (https_proxy): the feed and the archive come through the proxy's tunnel
// under the same limits; a proxy that refuses the tunnel is named in the failure.
TEST_F(Fetch, a_feed_and_an_archive_come_through_a_connect_proxy) {
    test::ConnectProxy proxy;
    test::ProxyVariables env(proxy);
    const std::string archive(300 * 1024, 'a');
    reply = [&](const test::Request& request) {
        return request.path() == "/archive.zip" ? test::Reply::text(archive)
                                                : test::Reply::text("feed");
    };
    EXPECT_EQ(fetchToMemory(server.url("127.0.0.1", "/appcast.xml"), 100, cancel), "feed");
    test::TempDir dir;
    const auto path = dir / "archive.zip";
    {
        base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        // The limit is exactly the archive's 307200 bytes, so a body that just reaches it must be
        // accepted.
        const auto fetched =
            fetchToFile(server.url("127.0.0.1", "/archive.zip"), fd.get(), archive.size(), cancel);
        ASSERT_TRUE(fetched) << fetched.error();
    }
    EXPECT_EQ(std::filesystem::file_size(path), archive.size());
    // Two fetches make two tunnels, and the server sees the same number of connections, so neither
    // fetch went around the proxy.
    EXPECT_EQ(proxy.tunnels(), 2u);
    EXPECT_EQ(server.connections(), 2u);

    proxy.refuse(407);
    base::Fd fd(::open((dir / "refused.zip").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const auto refused =
        fetchToFile(server.url("127.0.0.1", "/archive.zip"), fd.get(), archive.size(), cancel);
    ASSERT_FALSE(refused);
    // The text names the proxy, which sets this apart from a status sent by the server itself,
    // such as "HTTP 304".
    EXPECT_EQ(refused.error(), "proxy refused: HTTP 407");
    // Still 2: after the refusal the client did not fall back to a direct connection.
    EXPECT_EQ(server.connections(), 2u);
}

}  // namespace
}  // namespace zuq::update_framework
