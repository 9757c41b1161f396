// The one HTTPS client (platform/https/client.hpp) against the loopback HTTPS server, trusted
// through ZUQ_CA_FILE.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/https/client.hpp"
#include "platform/main_queue/clock.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/loopback_listener.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_bytes.hpp"
#include "tests/support/trusted_ca.hpp"

namespace zuq::test {
namespace {

using namespace std::chrono_literals;
using https::Error;
namespace fs = std::filesystem;

constexpr std::uint64_t kEndless = std::uint64_t{1} << 36;  // 64 GiB, sparse

// A clock that moves only when told to and counts how often the transfer has looked at it, so that
// a test knows when the transfer has judged its limits at a time it set.
class WatchedClock final : public platform::Clock {
  public:
    TimePoint now() const override {
        std::lock_guard lock(mutex_);
        ++reads_;
        read_.notify_all();
        return now_;
    }
    void advance(Duration by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    // Wakes the waits, for a condition of theirs that changed elsewhere.
    void wake() const {
        std::lock_guard lock(mutex_);
        read_.notify_all();
    }
    std::uint64_t reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    // Waits until the clock has been read `count` more times after `since` reads (or `ended`).
    template <class Ended>
    bool waitForReads(std::uint64_t since, std::uint64_t count, Ended ended) const {
        std::unique_lock lock(mutex_);
        return read_.wait_for(lock, 30s, [&] { return reads_ >= since + count || ended(); });
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable read_;
    mutable std::uint64_t reads_ = 0;
    TimePoint now_{};
};

// Records what the sink saw; answers Take::full while `holding`, until the test resumes.
struct Recorder : https::Sink {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<long> statuses;
    std::string received;
    bool holding = false;
    bool refusedOnce = false;  // answered Take::full at least once
    // Runs on the transfer's thread each time the sink answers Take::full, before it answers.
    std::function<void()> onRefuse;
    std::function<bool(const https::Response&)> accept = [](const https::Response& r) {
        return r.status >= 200 && r.status <= 299;
    };

    bool response(const https::Response& r) override {
        std::lock_guard lock(mutex);
        statuses.push_back(r.status);
        return accept(r);
    }
    Take body(std::string_view piece) override {
        std::lock_guard lock(mutex);
        if (holding) {
            if (onRefuse) {
                onRefuse();
            }
            refusedOnce = true;
            changed.notify_all();
            return Take::full;
        }
        received.append(piece);
        changed.notify_all();
        return Take::all;
    }
    template <class Predicate>
    bool waitFor(Predicate predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, predicate);
    }
};

// Marks a transfer's run as over, waking whoever waits on the sink or the clock.
void endedWith(Recorder& sink, const WatchedClock& clock, std::atomic<bool>& ended) {
    {
        std::lock_guard lock(sink.mutex);
        ended = true;
    }
    sink.changed.notify_all();
    clock.wake();
}

class HttpsClientTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { trustedTestCa(); }

    HttpsClientTest()
        : content(randomBytes(256 * 1024, 3)),
          server([this](const Request& r) { return serve(r); }, trustedTestCa()) {
        std::ofstream(file, std::ios::binary) << content;
        std::ofstream(endless, std::ios::binary).put(0);
        fs::resize_file(endless, kEndless);
    }

    Reply serve(const Request& r) {
        std::lock_guard lock(mutex);
        if (handler) {
            return handler(r);
        }
        return HttpsServer::serve_file(r, file, true);
    }
    void setHandler(std::function<Reply(const Request&)> h) {
        std::lock_guard lock(mutex);
        handler = std::move(h);
    }

    https::Request request(const std::string& path, const std::string& host = "hub.test") const {
        https::Request r;
        r.url = server.url(host, path);
        r.resolve = loopbackResolve(server.port());
        return r;
    }

    std::size_t requestsFor(const std::string& path) const {
        std::size_t n = 0;
        for (const Request& r : server.requests()) {
            n += r.path() == path ? 1 : 0;
        }
        return n;
    }

    TempDir dir;
    const fs::path file = dir / "file.bin";
    const fs::path endless = dir / "endless.bin";
    const std::string content;
    std::mutex mutex;
    std::function<Reply(const Request&)> handler;
    HttpsServer server;
};

TEST_F(HttpsClientTest, fetches_a_body_with_the_callers_headers_and_no_others) {
    https::Request r = request("/file.bin");
    r.headers = {"User-Agent: ZUQ", "Cache-Control: no-cache", "Range: bytes=1000-"};
    const auto fetched = https::fetch(r);
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->response.status, 206);
    EXPECT_EQ(fetched->response.contentLength, content.size() - 1000);
    EXPECT_TRUE(fetched->body == content.substr(1000));
    EXPECT_EQ(
        fetched->response.header("content-range"),
        "bytes 1000-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size()));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("User-Agent"), "ZUQ");
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
    for (const auto& [name, value] : requests[0].headers) {
        EXPECT_TRUE(name == "Host" || name == "Accept" || name == "User-Agent" ||
                    name == "Cache-Control" || name == "Range")
            << name;
    }
}

TEST_F(HttpsClientTest, a_refused_response_ends_at_its_headers_without_its_body) {
    for (int status : {404, 500, 304, 416}) {
        SCOPED_TRACE(status);
        setHandler([&](const Request&) {
            Reply reply = Reply::file(endless, 0, kEndless, status);
            return reply;
        });
        const std::uint64_t before = server.body_bytes_sent();
        const auto fetched = https::fetch(request("/missing"));
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().kind, Error::Kind::refused);
        EXPECT_EQ(fetched.error().message, "HTTP " + std::to_string(status));
        // What the socket buffers took before the connection closed, not the endless body.
        EXPECT_LT(server.body_bytes_sent() - before, std::uint64_t{64} << 20);
    }
}

// A redirect to an allowed host whose body never ends: the target is asked for as soon as the
// redirect's headers are in, and the redirect's body is dropped with its connection.
TEST_F(HttpsClientTest, an_allowed_redirect_is_followed_at_its_headers) {
    const std::string port = std::to_string(server.port());
    setHandler([&](const Request& r) {
        if (r.path() == "/file.bin") {
            return HttpsServer::serve_file(r, file, true);
        }
        Reply reply = Reply::file(endless, 0, kEndless, 302);
        reply.with_header("Location", "https://cdn.hub.test:" + port + "/file.bin");
        return reply;
    });
    https::Request r = request("/old");
    r.redirectHost = [](std::string_view host) { return host.ends_with("hub.test"); };
    const auto fetched = https::fetch(r);
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_EQ(fetched->response.status, 200);
    EXPECT_EQ(fetched->response.url, "https://cdn.hub.test:" + port + "/file.bin");
    EXPECT_TRUE(fetched->body == content);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].sni, "cdn.hub.test");
    EXPECT_LT(server.body_bytes_sent() - content.size(), std::uint64_t{64} << 20);
}

// A redirect that may not be followed is never contacted: one to another host, or any without a
// host rule, is the final response for the sink to judge; one to another scheme fails.
TEST_F(HttpsClientTest, a_redirect_that_may_not_be_followed_is_never_contacted) {
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* what;
        std::string location;
        bool withPredicate;
        bool toSink;  // else an Error::redirects
    };
    const Case cases[] = {
        {"host refused", "https://evil.test:" + port + "/file.bin", true, true},
        {"no predicate", "https://hub.test:" + port + "/file.bin", false, true},
        {"plain http", "http://hub.test:" + port + "/file.bin", true, false},
        {"plain http, relative host", "http://127.0.0.1:" + port + "/file.bin", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setHandler([&](const Request& r) {
            if (r.path() == "/file.bin") {
                return HttpsServer::serve_file(r, file, true);
            }
            return Reply::redirect(307, c.location);
        });
        const std::size_t connections = server.connections();
        https::Request r = request("/old");
        if (c.withPredicate) {
            r.redirectHost = [](std::string_view host) { return host == "hub.test"; };
        }
        Recorder sink;
        const auto result = https::Transfer(r).run(sink);
        ASSERT_FALSE(result);
        if (c.toSink) {
            EXPECT_EQ(result.error().kind, Error::Kind::refused);
            EXPECT_EQ(result.error().message, "HTTP 307");
            EXPECT_EQ(sink.statuses, std::vector<long>{307});
        } else {
            EXPECT_EQ(result.error().kind, Error::Kind::redirects);
            EXPECT_TRUE(sink.statuses.empty());
        }
        EXPECT_EQ(server.connections(), connections + 1);  // the redirect's own, nothing more
    }
}

TEST_F(HttpsClientTest, a_redirect_loop_ends_after_the_hop_limit) {
    setHandler(
        [](const Request& r) { return Reply::redirect(301, r.path() == "/a" ? "/b" : "/a"); });
    https::Request r = request("/a");
    r.redirectHost = [](std::string_view) { return true; };
    const auto fetched = https::fetch(r);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind, Error::Kind::redirects);
    EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(https::kMaxRedirects) + 1);
}

// Each limit against the server that breaks it; the limits are shrunk so that the test is short.
TEST_F(HttpsClientTest, each_limit_ends_the_transfer_that_breaks_it) {
    struct Case {
        const char* what;
        std::function<Reply(const Request&)> reply;
        https::Limits limits;
        Error::Kind kind;
        std::string message;
    };
    https::Limits idle;
    idle.idle = 300ms;
    https::Limits floor;
    floor.lowSpeedBytesPerSecond = 4096;
    floor.lowSpeedWindow = 500ms;
    https::Limits overall;
    overall.overall = 700ms;
    overall.idle = 1h;
    https::Limits small;
    small.maxBodyBytes = 1000;
    const auto trickle = [this](const Request&) {
        Reply reply = Reply::file(endless, 0, kEndless);
        reply.bytes_per_second = 40;  // data every 50 ms: never idle
        return reply;
    };
    const Case cases[] = {
        {"stalled after some data",
         [this](const Request&) {
             Reply reply = Reply::file(file, 0, content.size());
             reply.stall_after = 5000;
             return reply;
         },
         idle, Error::Kind::timedOut, "no data for 300 ms"},
        {"under the floor", trickle, floor, Error::Kind::timedOut,
         "slower than 4096 bytes/s over 500 ms"},
        {"past the deadline", trickle, overall, Error::Kind::timedOut,
         "took longer than 700 ms in all"},
        {"announced too large",
         [this](const Request&) { return Reply::file(endless, 0, kEndless); }, small,
         Error::Kind::tooLarge, "the response is larger than 1000 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setHandler(c.reply);
        https::Request r = request("/x");
        r.limits = c.limits;
        const auto fetched = https::fetch(r);
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().kind, c.kind);
        EXPECT_EQ(fetched.error().message, c.message);
    }
}

// Every byte of a response's head counts towards the header bound, status lines and the blank
// lines of interim responses too: a server that sends 1xx responses without end is stopped.
TEST_F(HttpsClientTest, endless_headers_end_the_transfer_before_memory_does) {
    const fs::path interim = dir / "interim";
    {
        std::ofstream out(interim, std::ios::binary);
        for (int i = 0; i < 12000; ++i) {
            out << "HTTP/1.1 100 Continue\r\n\r\n";  // 25 bytes: 300,000 in all
        }
        out << "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    }
    const std::pair<const char*, std::function<Reply(const Request&)>> cases[] = {
        {"header lines",
         [](const Request&) {
             Reply reply = Reply::text("body");
             for (int i = 0; i < 20000; ++i) {
                 reply.with_header("X-Filler-" + std::to_string(i), std::string(100, 'h'));
             }
             return reply;
         }},
        {"interim responses",
         [&](const Request&) {
             // The first interim response's "body" holds the others, then the final one.
             return Reply::file(interim, 0, fs::file_size(interim), 100);
         }},
    };
    for (const auto& [what, reply] : cases) {
        SCOPED_TRACE(what);
        setHandler(reply);
        Recorder sink;
        const auto result = https::Transfer(request("/x")).run(sink);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Error::Kind::transport);
        EXPECT_NE(result.error().message.find("headers are larger than"), std::string::npos)
            << result.error().message;
        EXPECT_TRUE(sink.statuses.empty());
    }
}

TEST_F(HttpsClientTest, a_stop_ends_a_stalled_transfer_from_another_thread) {
    setHandler([this](const Request&) {
        Reply reply = Reply::file(file, 0, content.size());
        reply.stall_after = 1000;
        return reply;
    });
    for (bool byFlag : {false, true}) {
        SCOPED_TRACE(byFlag ? "stopWhen" : "stop token");
        std::stop_source stop;
        std::atomic<bool> flag{false};
        https::Request r = request("/x");
        if (byFlag) {
            r.stopWhen = [&flag] { return flag.load(); };
        }
        Recorder sink;
        std::expected<https::Response, Error> result;
        std::thread transfer([&] { result = https::Transfer(r).run(sink, stop.get_token()); });
        ASSERT_TRUE(sink.waitFor([&] { return sink.received.size() == 1000; }));
        if (byFlag) {
            flag = true;
        } else {
            stop.request_stop();
        }
        transfer.join();  // no time limit is set: only the stop ends it
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Error::Kind::cancelled);
    }
}

// A sink that holds the transfer: its clock is moved an hour on while the pause is in force (the
// sink is refusing), far past the stretch without data and the low-speed window. The pause is
// ours, so only the overall limit counts it; once resumed, the transfer completes. The body is
// larger than one read, so that the limits are judged again after the resume.
TEST_F(HttpsClientTest, a_full_sink_pauses_the_transfer_without_a_time_out) {
    const std::string large = randomBytes(8 << 20, 5);
    const fs::path largeFile = dir / "large.bin";
    std::ofstream(largeFile, std::ios::binary) << large;
    setHandler([&](const Request& r) { return HttpsServer::serve_file(r, largeFile, false); });
    struct Case {
        const char* what;
        https::Limits limits;
        std::optional<std::string> timedOut;  // the error, or none: the transfer completes
    };
    https::Limits data;
    data.idle = 1s;
    data.lowSpeedBytesPerSecond = std::uint64_t{1} << 30;  // a window's floor above the body
    data.lowSpeedWindow = 1s;
    https::Limits overall;
    overall.overall = 1h;
    const Case cases[] = {
        {"the data limits", data, std::nullopt},
        {"the overall limit", overall, "took longer than 3600 s in all"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto clock = std::make_shared<WatchedClock>();
        https::Request r = request("/large.bin");
        r.limits = c.limits;
        r.clock = clock;
        https::Transfer transfer(r);
        Recorder sink;
        sink.holding = true;
        std::uint64_t readsAtRefusal = 0;
        sink.onRefuse = [&] {
            if (!sink.refusedOnce) {
                clock->advance(2h);
                readsAtRefusal = clock->reads();
            }
        };
        std::expected<https::Response, Error> result;
        std::atomic<bool> ended{false};
        std::thread running([&] {
            result = transfer.run(sink);
            endedWith(sink, *clock, ended);
        });
        ASSERT_TRUE(sink.waitFor([&] { return sink.refusedOnce || ended.load(); }));
        // The transfer has judged its limits at the moved time, still held, once it reads its
        // clock for the second time after the refusal.
        ASSERT_TRUE(clock->waitForReads(readsAtRefusal, 2, [&] { return ended.load(); }));
        {
            std::lock_guard lock(sink.mutex);
            sink.holding = false;
        }
        transfer.resume();
        running.join();
        if (c.timedOut) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, Error::Kind::timedOut);
            EXPECT_EQ(result.error().message, *c.timedOut);
            EXPECT_TRUE(sink.received.empty());
        } else {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(sink.received.size(), large.size());
            EXPECT_TRUE(sink.received == large);
        }
    }
    EXPECT_EQ(server.requests().size(), 2u);
}

// The floor holds for every window, not only the first, and the window slides: a server that
// sends plenty at first and then nothing more fails as soon as a window that carries too little
// has passed, however well the window that began with the burst went. The time is moved on the
// transfer's clock, each step after the transfer has judged the one before.
TEST_F(HttpsClientTest, the_low_speed_floor_is_judged_in_every_window) {
    struct Step {
        std::chrono::milliseconds to;  // the transfer's time, from its start
        bool mayEnd;                   // else the transfer must still run once it has looked
    };
    struct Case {
        const char* what;
        std::chrono::milliseconds window;
        std::uint64_t burst;  // bytes sent at once, then nothing
        std::vector<Step> steps;
        std::string message;
    };
    const Case cases[] = {
        {"windows after the first",
         1s,
         5000,
         {{1500ms, true}, {3000ms, true}, {4500ms, true}},
         "slower than 1000 bytes/s over 1 s"},
        // The window from 0 to 60 s held the burst; the one from 1 s to 61 s nothing.
        {"a window that slides past the burst",
         60s,
         100000,
         {{59500ms, false}, {60500ms, false}, {61500ms, true}},
         "slower than 1000 bytes/s over 60 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setHandler([&](const Request&) {
            Reply reply = Reply::file(file, 0, content.size());
            reply.stall_after = c.burst;
            return reply;
        });
        auto clock = std::make_shared<WatchedClock>();
        https::Request r = request("/x");
        r.limits.lowSpeedBytesPerSecond = 1000;
        r.limits.lowSpeedWindow = c.window;
        r.clock = clock;
        https::Transfer transfer(r);
        Recorder sink;
        std::stop_source stop;
        std::expected<https::Response, Error> result;
        std::atomic<bool> ended{false};
        std::thread running([&] {
            result = transfer.run(sink, stop.get_token());
            endedWith(sink, *clock, ended);
        });
        ASSERT_TRUE(sink.waitFor([&] { return sink.received.size() == c.burst || ended.load(); }));
        auto at = 0ms;
        for (const Step& step : c.steps) {
            if (ended.load()) {
                break;
            }
            clock->advance(step.to - at);
            at = step.to;
            // Wakes the transfer to look at its clock, and once more when it has, so that it has
            // judged what it saw by its second look.
            const auto since = clock->reads();
            transfer.resume();
            ASSERT_TRUE(clock->waitForReads(since, 1, [&] { return ended.load(); }));
            transfer.resume();
            ASSERT_TRUE(clock->waitForReads(since, 2, [&] { return ended.load(); }));
            EXPECT_TRUE(step.mayEnd || !ended.load()) << "ended at " << step.to.count() << " ms";
        }
        const bool failedByItself = sink.waitFor([&] { return ended.load(); });
        stop.request_stop();  // only if the floor let the stalled transfer run on
        running.join();
        ASSERT_TRUE(failedByItself);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Error::Kind::timedOut);
        EXPECT_EQ(result.error().message, c.message);
    }
}

TEST_F(HttpsClientTest, an_unusable_ca_file_is_a_setup_error_without_contact) {
    ScopedEnv env("ZUQ_CA_FILE", (dir / "absent.pem").c_str());
    const auto fetched = https::fetch(request("/file.bin"));
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind, Error::Kind::setup);
    EXPECT_NE(fetched.error().message.find("ZUQ_CA_FILE"), std::string::npos);
    EXPECT_EQ(server.connections(), 0u);
}

TEST_F(HttpsClientTest, plain_http_and_unreachable_servers_are_transport_errors) {
    https::Request plainRequest = request("/file.bin");
    plainRequest.url = "http://hub.test:" + std::to_string(server.port()) + "/file.bin";
    const auto plain = https::fetch(plainRequest);
    ASSERT_FALSE(plain);
    EXPECT_EQ(plain.error().kind, Error::Kind::transport);
    EXPECT_EQ(server.connections(), 0u);

    https::Request closedRequest;
    closedRequest.url = "https://hub.test:1/x";
    closedRequest.resolve = {"hub.test:1:127.0.0.1"};
    const auto closed = https::fetch(closedRequest);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind, Error::Kind::transport);
}

TEST_F(HttpsClientTest, many_transfers_at_once_each_get_their_own_body) {
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int i = 0; i < 24; ++i) {
        threads.emplace_back([&, i] {
            https::Request r = request("/file.bin");
            r.headers = {"Range: bytes=" + std::to_string(i * 1000) + "-"};
            const auto fetched = https::fetch(r);
            if (fetched && fetched->body == content.substr(static_cast<std::size_t>(i) * 1000)) {
                ++good;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(good.load(), 24);
}

// Through a CONNECT proxy named by any of the usual variables, only the origin's response is
// judged: the proxy's own "200 Connection established" is no response of the server's.
TEST_F(HttpsClientTest, a_connect_proxy_named_by_the_usual_variables_carries_the_transfer) {
    ConnectProxy proxy;
    const std::string target = "hub.test:" + std::to_string(server.port());
    for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        SCOPED_TRACE(variable);
        ProxyVariables env(proxy, variable);
        const std::size_t tunnels = proxy.tunnels();
        const auto fetched = https::fetch(request("/file.bin"));
        ASSERT_TRUE(fetched) << fetched.error().message;
        EXPECT_EQ(fetched->response.status, 200);
        EXPECT_EQ(fetched->response.header("Accept-Ranges"), "bytes");
        EXPECT_TRUE(fetched->body == content);
        EXPECT_EQ(proxy.tunnels(), tunnels + 1);
        EXPECT_EQ(proxy.targets().back(), target);
    }
    EXPECT_GE(proxy.bytes_to_clients(), 4 * content.size());
}

TEST_F(HttpsClientTest, no_proxy_naming_the_host_bypasses_the_proxy) {
    ConnectProxy proxy;
    ProxyVariables env(proxy);
    ScopedEnv noProxy("no_proxy", "hub.test");
    const auto fetched = https::fetch(request("/file.bin"));
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_TRUE(fetched->body == content);
    EXPECT_EQ(proxy.tunnels(), 0u);
    EXPECT_EQ(server.connections(), 1u);
}

// The proxy changes nothing of what is followed, bounded or trusted: each case ends as it would
// without it, and every connection it makes goes through the proxy.
TEST_F(HttpsClientTest, through_a_proxy_redirects_limits_and_trust_hold) {
    ConnectProxy proxy;
    ProxyVariables env(proxy);
    const std::string port = std::to_string(server.port());
    setHandler([&](const Request& r) {
        if (r.path() == "/to-cdn") {
            return Reply::redirect(302, "https://cdn.hub.test:" + port + "/file.bin");
        }
        if (r.path() == "/to-evil") {
            return Reply::redirect(302, "https://evil.test:" + port + "/file.bin");
        }
        if (r.path() == "/endless") {
            return Reply::file(endless, 0, kEndless);
        }
        return HttpsServer::serve_file(r, file, true);
    });
    struct Case {
        const char* what;
        std::string path;
        std::optional<Error::Kind> error;  // none: the whole file
        std::vector<std::string> targets;  // the hosts tunnelled to, in order
        bool untrusted = false;            // without the test CA
    };
    const Case cases[] = {
        {"an allowed redirect", "/to-cdn", std::nullopt, {"hub.test", "cdn.hub.test"}},
        {"a refused redirect", "/to-evil", Error::Kind::refused, {"hub.test"}},
        {"too large", "/endless", Error::Kind::tooLarge, {"hub.test"}},
        {"an untrusted server", "/file.bin", Error::Kind::transport, {"hub.test"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<ScopedEnv> ca;
        if (c.untrusted) {
            ca.emplace("ZUQ_CA_FILE", nullptr);
        }
        const auto before = proxy.targets().size();
        https::Request r = request(c.path);
        r.redirectHost = [](std::string_view host) { return host.ends_with("hub.test"); };
        r.limits.maxBodyBytes = content.size();
        const auto fetched = https::fetch(r);
        if (c.error) {
            ASSERT_FALSE(fetched);
            EXPECT_EQ(fetched.error().kind, *c.error) << fetched.error().message;
        } else {
            ASSERT_TRUE(fetched) << fetched.error().message;
            EXPECT_TRUE(fetched->body == content);
        }
        std::vector<std::string> expected;
        for (const std::string& host : c.targets) {
            expected.push_back(host + ":" + port);
        }
        const auto targets = proxy.targets();
        EXPECT_EQ(
            std::vector<std::string>(targets.begin() + static_cast<long>(before), targets.end()),
            expected);
    }
    EXPECT_EQ(server.connections(), proxy.tunnels());
}

// A proxy that refuses the tunnel fails the transfer with the proxy's status, never with a status
// of the server's, which was never reached.
TEST_F(HttpsClientTest, a_proxy_that_refuses_the_connect_fails_with_its_status) {
    ConnectProxy proxy;
    ProxyVariables env(proxy);
    for (int status : {407, 403}) {
        SCOPED_TRACE(status);
        proxy.refuse(status);
        Recorder sink;
        const auto result = https::Transfer(request("/file.bin")).run(sink);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, Error::Kind::transport);
        EXPECT_EQ(result.error().message, "proxy refused: HTTP " + std::to_string(status));
        EXPECT_TRUE(sink.statuses.empty());
    }
    EXPECT_EQ(proxy.tunnels(), 0u);
    EXPECT_EQ(server.connections(), 0u);
}

// A connect limit of 0 is no limit: a proxy slow to open its tunnel is waited for.
TEST_F(HttpsClientTest, a_connect_limit_of_zero_is_none) {
    ConnectProxy proxy;
    ProxyVariables env(proxy);
    proxy.delay_answers(50ms);
    https::Request r = request("/file.bin");
    r.limits.connect = 0ms;
    const auto fetched = https::fetch(r);
    ASSERT_TRUE(fetched) << fetched.error().message;
    EXPECT_TRUE(fetched->body == content);
}

// The connect limit covers all until the request has gone out: a proxy's tunnel and the TLS
// handshake as well as the name lookup. A server slow to answer the request, or slow with its body,
// is for the other limits.
TEST_F(HttpsClientTest, the_connect_limit_holds_until_the_request_has_gone_out) {
    LoopbackListener silent("silent");  // takes connections and never answers their handshake
    silent.start([&silent](int socket, std::size_t) {
        char buffer[4096];
        while (!silent.wait_stop(std::chrono::milliseconds(-1), {socket}) &&
               ::read(socket, buffer, sizeof buffer) > 0) {
        }
    });
    const auto expectNoConnection = [](https::Request r) {
        r.limits.connect = 200ms;
        const auto fetched = https::fetch(r);
        ASSERT_FALSE(fetched);
        EXPECT_EQ(fetched.error().kind, Error::Kind::timedOut);
        EXPECT_EQ(fetched.error().message, "no connection within 200 ms");
    };
    {
        SCOPED_TRACE("a server that never answers the TLS handshake");
        https::Request r = request("/file.bin");
        r.url = "https://hub.test:" + std::to_string(silent.port()) + "/file.bin";
        r.resolve = loopbackResolve(silent.port());
        expectNoConnection(r);
        EXPECT_EQ(silent.connections(), 1u);
    }
    {
        SCOPED_TRACE("a proxy slow to open its tunnel");
        ConnectProxy proxy;
        ProxyVariables env(proxy);
        proxy.delay_answers(30s);
        expectNoConnection(request("/file.bin"));
        EXPECT_EQ(proxy.targets().size(), 1u);
        EXPECT_EQ(server.connections(), 0u);
    }
    {
        SCOPED_TRACE("connected at once, then a slow head and a slow body");
        const std::string body(4000, 'x');
        setHandler([&body](const Request&) {
            Reply reply = Reply::text(body);
            reply.delay = 4500ms;  // past the connect limit by itself
            reply.bytes_per_second = 16000;  // a quarter of a second
            return reply;
        });
        https::Request r = request("/slow");
        r.limits.connect = 4s;  // room for a handshake on a loaded machine
        const auto fetched = https::fetch(r);
        ASSERT_TRUE(fetched) << fetched.error().message;
        EXPECT_EQ(fetched->body, body);
    }
}

// A sink that stops the body as the transfer resumes ends it there: nothing more is delivered,
// least of all the bytes that follow the ones it refused.
TEST_F(HttpsClientTest, a_stop_on_resuming_ends_the_transfer) {
    setHandler([this](const Request&) { return Reply::file(endless, 0, kEndless); });
    struct StopOnResume : https::Sink {
        std::mutex mutex;
        std::condition_variable changed;
        int calls = 0;  // body deliveries: the first is held, the second stopped
        bool response(const https::Response&) override { return true; }
        Take body(std::string_view) override {
            std::lock_guard lock(mutex);
            ++calls;
            changed.notify_all();
            return calls == 1 ? Take::full : Take::stop;
        }
    } sink;
    https::Transfer transfer(request("/endless"));
    std::expected<https::Response, Error> result;
    std::thread running([&] { result = transfer.run(sink); });
    {
        std::unique_lock lock(sink.mutex);
        ASSERT_TRUE(sink.changed.wait_for(lock, 30s, [&] { return sink.calls >= 1; }));
    }
    transfer.resume();
    running.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Error::Kind::refused);
    EXPECT_EQ(sink.calls, 2);
}

}  // namespace
}  // namespace zuq::test
