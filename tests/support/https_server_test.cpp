// The loopback HTTPS server, driven by libcurl trusting only the server's test CA.

#include "tests/support/https_server.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>

#include "tests/support/eventually.hpp"
#include "tests/support/temp_dir.hpp"

namespace zuq::test {
namespace {

using namespace std::chrono_literals;

struct Fetched {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string body;
    std::string headers;  // every response head received, raw
    std::string error;
};

std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// One GET with a fresh handle trusting only `ca` (none: libcurl's default store); `extra` sets
// more options.
Fetched fetch(const std::string& url, const std::filesystem::path& ca,
              const std::function<void(CURL*)>& extra = {}) {
    Fetched f;
    CURL* h = curl_easy_init();
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (!ca.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &f.headers);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);  // only so that a broken test ends
    if (extra) {
        extra(h);
    }
    f.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &f.status);
    f.error = error;
    curl_easy_cleanup(h);
    return f;
}

std::string random_bytes(std::size_t n) {
    std::mt19937_64 rng(n);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

std::filesystem::path write_file(const TempDir& dir, const std::string& name,
                                 const std::string& data) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

class HttpsServerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    TempDir dir_;
};

TEST_F(HttpsServerTest, ServesWholeFileRangesAnd416) {
    const std::string data = random_bytes(3 * 1024 * 1024 + 17);
    const auto path = write_file(dir_, "model.bin", data);
    HttpsServer server([&](const Request& r) { return HttpsServer::serve_file(r, path, true); });

    const auto whole = fetch(server.url("localhost", "/model.bin?rev=2&x=y"), server.ca_file());
    ASSERT_EQ(whole.code, CURLE_OK) << whole.error;
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == data);
    EXPECT_NE(whole.headers.find("Content-Length: " + std::to_string(data.size())),
              std::string::npos);

    const auto tail = fetch(server.url("127.0.0.1", "model.bin"), server.ca_file(),
                            [](CURL* h) { curl_easy_setopt(h, CURLOPT_RANGE, "1000000-"); });
    ASSERT_EQ(tail.code, CURLE_OK) << tail.error;
    EXPECT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.body == data.substr(1000000));
    EXPECT_NE(tail.headers.find("Content-Range: bytes 1000000-" + std::to_string(data.size() - 1) +
                                "/" + std::to_string(data.size())),
              std::string::npos)
        << tail.headers;

    const std::string past = std::to_string(data.size()) + "-";
    const auto beyond = fetch(server.url("localhost", "model.bin"), server.ca_file(),
                              [&](CURL* h) { curl_easy_setopt(h, CURLOPT_RANGE, past.c_str()); });
    ASSERT_EQ(beyond.code, CURLE_OK) << beyond.error;
    EXPECT_EQ(beyond.status, 416);
    EXPECT_NE(beyond.headers.find("Content-Range: bytes */" + std::to_string(data.size())),
              std::string::npos);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/model.bin?rev=2&x=y");
    EXPECT_EQ(requests[0].path(), "/model.bin");
    EXPECT_EQ(requests[0].query(), "rev=2&x=y");
    EXPECT_FALSE(requests[0].header("range"));
    EXPECT_EQ(requests[0].header("HOST"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(requests[1].header("Range"), "bytes=1000000-");
    EXPECT_EQ(server.connections(), 3u);
}

TEST_F(HttpsServerTest, CutTransferIsPartial) {
    const std::string data = random_bytes(2 * 1024 * 1024);
    const auto path = write_file(dir_, "model.bin", data);
    HttpsServer server([&](const Request& r) {
        Reply reply = HttpsServer::serve_file(r, path, true);
        reply.cut_after = 700000;
        return reply;
    });
    const auto f = fetch(server.url("localhost", "model.bin"), server.ca_file());
    // libcurl 7.88 overlooks the missing close_notify and reports the body shorter than its
    // Content-Length (some other builds report the missing close_notify as a receive error).
    EXPECT_TRUE(f.code == CURLE_PARTIAL_FILE || f.code == CURLE_RECV_ERROR)
        << f.code << " " << f.error;
    EXPECT_EQ(f.status, 200);
    ASSERT_EQ(f.body.size(), 700000u);
    EXPECT_TRUE(f.body == data.substr(0, 700000));
}

TEST_F(HttpsServerTest, StalledTransferEndsByLowSpeedLimit) {
    HttpsServer server([](const Request&) {
        Reply reply = Reply::text(std::string(100000, 'x'));
        reply.stall_after = 1234;
        return reply;
    });
    const auto f = fetch(server.url(), server.ca_file(), [](CURL* h) {
        // libcurl averages the speed over the last few seconds: a limit well above what the
        // stalled transfer reached ends it within about two seconds.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1000L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 1L);
    });
    EXPECT_EQ(f.code, CURLE_OPERATION_TIMEDOUT) << f.error;
    EXPECT_NE(f.error.find("too slow"), std::string::npos) << f.error;  // not the overall timeout
    EXPECT_EQ(f.body, std::string(1234, 'x'));
}

TEST_F(HttpsServerTest, SlowTransferIsNotAStall) {
    const std::string data = random_bytes(30000);
    const auto path = write_file(dir_, "feed.xml", data);
    HttpsServer server([&](const Request& r) {
        Reply reply = HttpsServer::serve_file(r, path, false);
        reply.bytes_per_second = 60000;
        return reply;
    });
    struct Progress {
        int pieces = 0;
        curl_off_t last = 0;
    } progress;
    const auto f = fetch(server.url("localhost", "feed.xml"), server.ca_file(), [&](CURL* h) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1000L);
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 2L);
        curl_easy_setopt(
            h, CURLOPT_XFERINFOFUNCTION,
            +[](void* p, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
                auto* progress = static_cast<Progress*>(p);
                if (now != progress->last) {
                    ++progress->pieces;
                    progress->last = now;
                }
                return 0;
            });
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &progress);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    });
    ASSERT_EQ(f.code, CURLE_OK) << f.error;
    EXPECT_TRUE(f.body == data);
    EXPECT_GE(progress.pieces, 5);  // it came in many pieces, not at once
}

TEST_F(HttpsServerTest, RedirectToWildcardNameResolvedToLoopback) {
    HttpsServer server([](const Request&) { return Reply::status_only(500); }, {"*.hub.test"});
    server.set_handler([&server](const Request& r) {
        if (r.path() == "/old") {
            return Reply::redirect(302, server.url("cdn.hub.test", "/new?sig=abc"));
        }
        return Reply::text("moved here");
    });
    const std::string port = std::to_string(server.port());
    curl_slist* resolve = nullptr;
    resolve = curl_slist_append(resolve, ("api.hub.test:" + port + ":127.0.0.1").c_str());
    resolve = curl_slist_append(resolve, ("cdn.hub.test:" + port + ":127.0.0.1").c_str());
    const auto f = fetch(server.url("api.hub.test", "/old"), server.ca_file(), [&](CURL* h) {
        curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    });
    ASSERT_EQ(f.code, CURLE_OK) << f.error;
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "moved here");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].sni, "api.hub.test");
    EXPECT_EQ(requests[1].header("host"), "cdn.hub.test:" + port);
    EXPECT_EQ(requests[1].sni, "cdn.hub.test");
    EXPECT_EQ(requests[1].target, "/new?sig=abc");

    // A name the certificate does not carry is refused even though the CA is trusted.
    curl_slist* other = curl_slist_append(nullptr, ("hub.other:" + port + ":127.0.0.1").c_str());
    const auto wrong = fetch(server.url("hub.other", "/new"), server.ca_file(),
                             [&](CURL* h) { curl_easy_setopt(h, CURLOPT_RESOLVE, other); });
    EXPECT_EQ(wrong.code, CURLE_PEER_FAILED_VERIFICATION) << wrong.error;
    curl_slist_free_all(resolve);
    curl_slist_free_all(other);
}

TEST_F(HttpsServerTest, CertificateRefusedWithoutItsCa) {
    HttpsServer server([](const Request&) { return Reply::text("secret"); });
    const auto system_store = fetch(server.url(), {});
    EXPECT_EQ(system_store.code, CURLE_PEER_FAILED_VERIFICATION) << system_store.error;
    TestCa other;
    const auto other_ca = fetch(server.url(), other.ca_file());
    EXPECT_EQ(other_ca.code, CURLE_PEER_FAILED_VERIFICATION) << other_ca.error;
    EXPECT_TRUE(server.requests().empty());

    // Two servers of one CA: its file is trusted for both.
    HttpsServer second([](const Request&) { return Reply::text("second"); }, other);
    EXPECT_EQ(fetch(second.url(), other.ca_file()).body, "second");
    EXPECT_EQ(second.ca_file(), other.ca_file());
}

TEST_F(HttpsServerTest, ReusedConnectionDelayAndHandlerErrors) {
    HttpsServer server([](const Request& r) {
        if (r.path() == "/throw") {
            throw std::runtime_error("boom");
        }
        if (r.path() == "/slow") {
            Reply reply = Reply::text("late");
            reply.delay = 300ms;
            return reply;
        }
        return Reply::text("ok " + r.body);
    });
    CURL* h = curl_easy_init();
    std::string body;
    curl_easy_setopt(h, CURLOPT_CAINFO, server.ca_file().c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    for (const char* path : {"/a", "/b"}) {
        body.clear();
        curl_easy_setopt(h, CURLOPT_URL, server.url("localhost", path).c_str());
        ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
        EXPECT_EQ(body, "ok ");
    }
    body.clear();
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "payload");
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    EXPECT_EQ(body, "ok payload");

    // HEAD: the length of the body it would get, and no body.
    body.clear();
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    curl_off_t length = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    EXPECT_EQ(length, 3);
    EXPECT_EQ(body, "");

    body.clear();
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_URL, server.url("localhost", "/throw").c_str());
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    EXPECT_EQ(status, 500);
    EXPECT_NE(body.find("boom"), std::string::npos);

    const auto start = std::chrono::steady_clock::now();
    body.clear();
    curl_easy_setopt(h, CURLOPT_URL, server.url("localhost", "/slow").c_str());
    ASSERT_EQ(curl_easy_perform(h), CURLE_OK);
    EXPECT_EQ(body, "late");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    curl_easy_cleanup(h);

    EXPECT_EQ(server.connections(), 1u);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].body, "payload");
    EXPECT_EQ(requests[3].method, "HEAD");
    for (const auto& r : requests) {
        EXPECT_EQ(r.connection, 1u);
    }
}

TEST_F(HttpsServerTest, DestructorEndsStalledTransfersPromptly) {
    auto server = std::make_unique<HttpsServer>([](const Request&) {
        Reply reply = Reply::text(std::string(1 << 20, 'z'));
        reply.stall_after = 10;
        return reply;
    });
    std::atomic<std::size_t> received{0};
    Fetched result;
    const std::string url = server->url();
    const auto ca = server->ca_file();
    std::thread client([&] {
        // No timeout of any kind: only the server's stop can end this transfer.
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
        curl_easy_setopt(
            h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void* count) {
                *static_cast<std::atomic<std::size_t>*>(count) += size * n;
                return size * n;
            });
        result.code = curl_easy_perform(h);
        curl_easy_cleanup(h);
    });
    EXPECT_TRUE(eventually([&] { return received.load() == 10; }));
    const auto start = std::chrono::steady_clock::now();
    server.reset();
    // Only a guard against a hang: the client has no timeout, so without the server's stop this
    // would never return.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    client.join();
    EXPECT_NE(result.code, CURLE_OK);
    EXPECT_EQ(received.load(), 10u);
}

}  // namespace
}  // namespace zuq::test
