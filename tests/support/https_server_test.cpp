// The loopback HTTPS server, driven by the project's HTTPS client trusting the server's test CA
// (ZUQ_CA_FILE), and by a raw TLS client where a request needs what that client never sends.

#include "tests/support/https_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <random>

#include "platform/https/client.hpp"
#include "base/fd.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zuq::test {
namespace {

using namespace std::chrono_literals;

// What one fetch() brought. After a failed transfer, status, headers and body still hold whatever
// arrived before the error, which the cut and stall tests compare.
struct Fetched {
    std::optional<https::Error> error;
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // of the final response
    int pieces = 0;                                            // body deliveries
    std::optional<std::string> header(std::string_view name) const {
        // Borrows the client's own header lookup, so the tests match names by the same rule as the
        // client.
        https::Response r;
        r.headers = headers;
        return r.header(name);
    }
};

// Takes every response and its whole body.
struct Collector : https::Sink {
    // Not owned; the Fetched must outlive the transfer that feeds this sink.
    Fetched* out;
    explicit Collector(Fetched* out) : out(out) {}
    // Each response overwrites the status and headers of the one before, so the last one stays,
    // while body() only ever appends.
    bool response(const https::Response& r) override {
        out->status = r.status;
        out->headers = r.headers;
        return true;
    }
    Take body(std::string_view piece) override {
        out->body.append(piece);
        ++out->pieces;
        return Take::all;
    }
};

// One GET trusting `ca` besides the system (none: the system alone); `extra` sets more.
Fetched fetch(const std::string& url, const std::filesystem::path& ca,
              const std::function<void(https::Request&)>& extra = {}) {
    // Declared first so that the variable covers both the making and the running of the transfer.
    // The environment belongs to the whole process, so two fetches with different CAs must not
    // overlap.
    ScopedEnv env("ZUQ_CA_FILE", ca.empty() ? nullptr : ca.c_str());
    https::Request request;
    request.url = url;
    request.limits.overall = 60s;  // only so that a broken test ends
    // Runs after the defaults above, so a test can replace them too, the overall limit included.
    if (extra) {
        extra(request);
    }
    Fetched f;
    Collector sink(&f);
    // run() returns when the transfer is over, so the sink's pointer to the local `f` is not used
    // after the return.
    auto done = https::Transfer(request).run(sink);
    if (!done) {
        f.error = done.error();
    }
    return f;
}

// A TLS connection to the server that sends requests as written, for methods, bodies and
// connection reuse.
class RawClient {
  public:
    // Throws nothing when a step fails: connected() tells whether both the TCP connection and the
    // handshake succeeded, and must be asserted before send() or receive().
    RawClient(const HttpsServer& server) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        SSL_CTX_load_verify_locations(ctx_, server.ca_file().c_str(), nullptr);
        // With the server's CA as the only one loaded, the handshake fails unless the certificate
        // chain leads to it.
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        socket_ = base::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(server.port());
        connected_ = ::connect(socket_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ssl_ = SSL_new(ctx_);
        SSL_set_fd(ssl_, socket_.get());
        SSL_set_tlsext_host_name(ssl_, "localhost");
        // The handshake is tried only on a connected socket, and SSL_connect() returns 1 for
        // success alone.
        connected_ = connected_ && SSL_connect(ssl_) == 1;
    }
    // SSL_set_fd() leaves the descriptor with its owner, so socket_ closes it, after this body has
    // freed the session that uses it.
    ~RawClient() {
        SSL_free(ssl_);
        SSL_CTX_free(ctx_);
    }
    bool connected() const { return connected_; }

    bool send(const std::string& text) {
        std::size_t n = 0;
        return SSL_write_ex(ssl_, text.data(), text.size(), &n) == 1 && n == text.size();
    }
    // The next response's head and, unless `head_only`, its Content-Length body; empty when the
    // connection ended first.
    std::string receive(bool head_only = false) {
        std::size_t end;
        // A read can end inside the head or run past it, even into the next response. Everything
        // goes through in_, and what this response does not use stays there for the next call.
        while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
            if (!read_more()) {
                return {};
            }
        }
        std::string head = in_.substr(0, end + 4);
        in_.erase(0, end + 4);
        std::size_t length = 0;
        // The name, colon and space make 16 characters, so the number starts at `at + 16` and
        // stoul() stops at the line's end. Without the header the length stays 0 and the head is
        // returned alone.
        const auto at = head.find("Content-Length: ");
        // A HEAD reply announces a length but carries no body; waiting for one would block or
        // swallow the next response.
        if (at != std::string::npos && !head_only) {
            length = std::stoul(head.substr(at + 16));
        }
        while (in_.size() < length) {
            if (!read_more()) {
                return {};
            }
        }
        std::string response = head + in_.substr(0, length);
        in_.erase(0, length);
        return response;
    }

  private:
    // Blocks until some data comes. False covers an orderly TLS close as well as a broken
    // connection, which receive() does not tell apart.
    bool read_more() {
        char buf[16384];
        std::size_t n = 0;
        if (SSL_read_ex(ssl_, buf, sizeof buf, &n) != 1) {
            return false;
        }
        in_.append(buf, n);
        return true;
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    base::Fd socket_;
    bool connected_ = false;
    // Received and decrypted, but not yet returned by receive().
    std::string in_;
};

// Seeded with the size, so a given `n` yields the same bytes in every run and a failure can be
// repeated.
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
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a server opens it.
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

// The fixture outlives the test body, so the folder is still there while the servers local to a
// test stop.
class HttpsServerTest : public ::testing::Test {
  protected:
    TempDir dir_;
};

TEST_F(HttpsServerTest, ServesWholeFileRangesAnd416) {
    // 3 MiB + 17 = 3145745 bytes: twelve full 256 KiB buffers and a short last one.
    const std::string data = random_bytes(3 * 1024 * 1024 + 17);
    const auto path = write_file(dir_, "model.bin", data);
    // The handler holds `path` by reference and runs on the server's threads, so `path` has to be
    // declared before the server.
    HttpsServer server([&](const Request& r) { return HttpsServer::serve_file(r, path, true); });
    const auto range = [](std::string value) {
        // Captures the value by copy, because the returned function is called after range() has
        // ended.
        return [value](https::Request& r) { r.headers.push_back("Range: bytes=" + value); };
    };

    const auto whole = fetch(server.url("localhost", "/model.bin?rev=2&x=y"), server.ca_file());
    ASSERT_FALSE(whole.error) << whole.error->message;
    EXPECT_EQ(whole.status, 200);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data, as
    // EXPECT_EQ would.
    EXPECT_TRUE(whole.body == data);
    EXPECT_EQ(whole.header("Content-Length"), std::to_string(data.size()));

    const auto tail =
        fetch(server.url("127.0.0.1", "model.bin"), server.ca_file(), range("1000000-"));
    ASSERT_FALSE(tail.error) << tail.error->message;
    EXPECT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.body == data.substr(1000000));
    // The end of a Content-Range is inclusive, hence the size less one: "bytes
    // 1000000-3145744/3145745".
    EXPECT_EQ(tail.header("Content-Range"), "bytes 1000000-" + std::to_string(data.size() - 1) +
                                                "/" + std::to_string(data.size()));

    // The size itself is the first offset past the end, the smallest start that must give a 416.
    const auto beyond = fetch(server.url("localhost", "model.bin"), server.ca_file(),
                              range(std::to_string(data.size()) + "-"));
    ASSERT_FALSE(beyond.error) << beyond.error->message;
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("Content-Range"), "bytes */" + std::to_string(data.size()));

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/model.bin?rev=2&x=y");
    EXPECT_EQ(requests[0].path(), "/model.bin");
    EXPECT_EQ(requests[0].query(), "rev=2&x=y");
    EXPECT_FALSE(requests[0].header("range"));
    EXPECT_EQ(requests[0].header("HOST"), "localhost:" + std::to_string(server.port()));
    EXPECT_EQ(requests[1].header("Range"), "bytes=1000000-");
    // Each fetch() runs a transfer of its own, which opens a new connection.
    EXPECT_EQ(server.connections(), 3u);
    // The 416 adds nothing: 3145745 + 2145745 = 5291490 bytes.
    EXPECT_EQ(server.body_bytes_sent(), data.size() + (data.size() - 1000000));
}

TEST_F(HttpsServerTest, CutTransferIsPartial) {
    const std::string data = random_bytes(2 * 1024 * 1024);
    const auto path = write_file(dir_, "model.bin", data);
    HttpsServer server([&](const Request& r) {
        Reply reply = HttpsServer::serve_file(r, path, true);
        // The head still announces all 2097152 bytes, which is how the client can tell that 700000
        // are too few.
        reply.cut_after = 700000;
        return reply;
    });
    const auto f = fetch(server.url("localhost", "model.bin"), server.ca_file());
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->kind, https::Error::Kind::transport) << f.error->message;
    // The head came through whole, so the status is known although the transfer failed.
    EXPECT_EQ(f.status, 200);
    ASSERT_EQ(f.body.size(), 700000u);
    EXPECT_TRUE(f.body == data.substr(0, 700000));
}

TEST_F(HttpsServerTest, StalledTransferEndsByTheDataTimeOut) {
    HttpsServer server([](const Request&) {
        Reply reply = Reply::text(std::string(100000, 'x'));
        // Leaves 98766 of the announced 100000 bytes unsent on an open connection, so only a time
        // limit of the client can end the transfer.
        reply.stall_after = 1234;
        return reply;
    });
    // The stretch without data counts from the start, so it leaves a loaded machine room for the
    // handshake and the first bytes.
    const auto f =
        fetch(server.url(), server.ca_file(), [](https::Request& r) { r.limits.idle = 3s; });
    ASSERT_TRUE(f.error);
    EXPECT_EQ(f.error->message, "no data for 3 s");  // not the overall limit
    EXPECT_EQ(f.body, std::string(1234, 'x'));
}

TEST_F(HttpsServerTest, SlowTransferIsNotAStall) {
    const std::string data = random_bytes(30000);
    const auto path = write_file(dir_, "feed.xml", data);
    HttpsServer server([&](const Request& r) {
        Reply reply = HttpsServer::serve_file(r, path, false);
        // 30000 bytes at this rate take about half a second.
        reply.bytes_per_second = 60000;
        return reply;
    });
    const auto f = fetch(server.url("localhost", "feed.xml"), server.ca_file(), [](auto& r) {
        // The server's rate is 60 times this floor, so a steady but slow body must not trip it.
        r.limits.lowSpeedBytesPerSecond = 1000;
        r.limits.lowSpeedWindow = 4s;  // room for the handshake on a loaded machine
    });
    ASSERT_FALSE(f.error) << f.error->message;
    EXPECT_TRUE(f.body == data);
    EXPECT_GE(f.pieces, 5);  // it came in many pieces, not at once
}

TEST_F(HttpsServerTest, RedirectToWildcardNameResolvedToLoopback) {
    // The real handler needs the server's URL, whose port is known only once the server is
    // listening, so this one holds the place until set_handler(), before any request is made.
    HttpsServer server([](const Request&) { return Reply::status_only(500); }, {"*.hub.test"});
    server.set_handler([&server](const Request& r) {
        if (r.path() == "/old") {
            return Reply::redirect(302, server.url("cdn.hub.test", "/new?sig=abc"));
        }
        return Reply::text("moved here");
    });
    const std::string port = std::to_string(server.port());
    const auto f = fetch(server.url("api.hub.test", "/old"), server.ca_file(), [&](auto& r) {
        // Entries of the form HOST:PORT:ADDRESS lead the made-up names to the loopback address
        // without asking DNS. The redirect's target needs one as well.
        r.resolve = {"api.hub.test:" + port + ":127.0.0.1", "cdn.hub.test:" + port + ":127.0.0.1"};
        // The redirect goes from one host name to another; this accepts whichever name it is
        // given.
        r.redirectHost = [](std::string_view) { return true; };
    });
    ASSERT_FALSE(f.error) << f.error->message;
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.body, "moved here");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The server names differ between the two requests, so each hop made a handshake under its own
    // name.
    EXPECT_EQ(requests[0].sni, "api.hub.test");
    EXPECT_EQ(requests[1].header("host"), "cdn.hub.test:" + port);
    EXPECT_EQ(requests[1].sni, "cdn.hub.test");
    EXPECT_EQ(requests[1].target, "/new?sig=abc");

    // A name the certificate does not carry is refused even though the CA is trusted.
    const auto wrong = fetch(server.url("hub.other", "/new"), server.ca_file(),
                             [&](auto& r) { r.resolve = {"hub.other:" + port + ":127.0.0.1"}; });
    ASSERT_TRUE(wrong.error);
    EXPECT_EQ(wrong.error->kind, https::Error::Kind::transport);
    // Still the two from before: the client gave up during the handshake, before sending a
    // request.
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpsServerTest, CertificateRefusedWithoutItsCa) {
    HttpsServer server([](const Request&) { return Reply::text("secret"); });
    // The empty path makes fetch() pass a null value for ZUQ_CA_FILE, leaving the system's
    // certificates alone.
    const auto system_store = fetch(server.url(), {});
    ASSERT_TRUE(system_store.error);
    EXPECT_EQ(system_store.error->kind, https::Error::Kind::transport);
    TestCa other;
    const auto other_ca = fetch(server.url(), other.ca_file());
    ASSERT_TRUE(other_ca.error);
    EXPECT_EQ(other_ca.error->kind, https::Error::Kind::transport);
    // Both refusals came before any HTTP was sent, so the handler never had a chance to answer.
    EXPECT_TRUE(server.requests().empty());

    // Two servers of one CA: its file is trusted for both.
    HttpsServer second([](const Request&) { return Reply::text("second"); }, other);
    // The file refused for the first server works here, so that refusal was due to the wrong CA
    // and not to an unusable file.
    EXPECT_EQ(fetch(second.url(), other.ca_file()).body, "second");
    EXPECT_EQ(second.ca_file(), other.ca_file());
}

TEST_F(HttpsServerTest, ReusedConnectionPostHeadAndHandlerErrors) {
    HttpsServer server([](const Request& r) {
        if (r.path() == "/throw") {
            throw std::runtime_error("boom");
        }
        return Reply::text("ok " + r.body);
    });
    // All the requests below go through this one connection, so their order matters: a reply not
    // read to its end would spoil the next check.
    RawClient client(server);
    ASSERT_TRUE(client.connected());
    const auto get = [](const std::string& path) {
        // HTTP/1.1 keeps a connection open by default, so no Connection header is needed.
        return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    };
    for (const char* path : {"/a", "/b"}) {
        ASSERT_TRUE(client.send(get(path)));
        const std::string reply = client.receive();
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
        // A GET has no body here, so the handler's "ok " is followed by nothing.
        EXPECT_TRUE(reply.ends_with("\r\n\r\nok ")) << reply;
    }
    ASSERT_TRUE(
        client.send("POST /p HTTP/1.1\r\nHost: localhost\r\nContent-Length: 7\r\n\r\npayload"));
    EXPECT_TRUE(client.receive().ends_with("\r\n\r\nok payload"));

    // HEAD: the length of the body it would get, and no body.
    ASSERT_TRUE(client.send("HEAD /h HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    const std::string head = client.receive(true);
    // 3 is the length of "ok ", the body that a GET would have got.
    EXPECT_NE(head.find("Content-Length: 3\r\n"), std::string::npos) << head;
    EXPECT_TRUE(head.ends_with("\r\n\r\n"));

    // An exception from the handler becomes a 500 carrying its message, and the connection must
    // survive it for the next request.
    ASSERT_TRUE(client.send(get("/throw")));
    const std::string thrown = client.receive();
    EXPECT_TRUE(thrown.starts_with("HTTP/1.1 500 ")) << thrown;
    EXPECT_NE(thrown.find("boom"), std::string::npos);

    // A GET right behind the HEAD on the same connection proves that the HEAD sent no body.
    ASSERT_TRUE(client.send(get("/after")));
    EXPECT_TRUE(client.receive().ends_with("ok "));

    EXPECT_EQ(server.connections(), 1u);
    const auto requests = server.requests();
    // In order: /a, /b, /p, /h, /throw and /after, so index 2 is the POST and 3 the HEAD.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[2].method, "POST");
    EXPECT_EQ(requests[2].body, "payload");
    EXPECT_EQ(requests[3].method, "HEAD");
    for (const auto& r : requests) {
        EXPECT_EQ(r.connection, 1u);
    }
}

// A delayed reply sends nothing until the delay is over; the server's stop ends the delay, and
// then the connection, with nothing sent.
TEST_F(HttpsServerTest, ADelayedHeadWaitsAndTheStopEndsTheWait) {
    // Held by pointer so that the test can destroy the server while a reply is pending.
    auto server = std::make_unique<HttpsServer>([](const Request&) {
        Reply reply = Reply::text("late");
        reply.delay = 1h;
        return reply;
    });
    RawClient client(*server);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("GET /slow HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    // Requests are recorded before the handler runs, so from here on the server is known to have
    // this one and the stop cannot come too early.
    ASSERT_TRUE(eventually([&] { return server->requests().size() == 1; }));
    // Differs from the expected empty string, so the check passes only if receive() really
    // returned one.
    std::string received = "(not read)";
    std::thread reader([&] { received = client.receive(); });
    server.reset();  // the only thing that can end the hour
    // The join also makes the reader's write to `received` visible here.
    reader.join();
    EXPECT_EQ(received, "");
}

TEST_F(HttpsServerTest, DestructorEndsStalledTransfersPromptly) {
    auto server = std::make_unique<HttpsServer>([](const Request&) {
        Reply reply = Reply::text(std::string(1 << 20, 'z'));
        reply.stall_after = 10;
        return reply;
    });
    // The client's thread calls body() while the test waits for the count, so `received` is
    // guarded by the mutex until that thread is joined.
    struct Counter : https::Sink {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t received = 0;
        bool response(const https::Response&) override { return true; }
        Take body(std::string_view piece) override {
            std::lock_guard lock(mutex);
            received += piece.size();
            changed.notify_all();
            return Take::all;
        }
    } counter;
    ScopedEnv env("ZUQ_CA_FILE", server->ca_file().c_str());
    https::Request request;
    request.url = server->url();
    // A default-made std::expected holds a value, so EXPECT_FALSE below passes only when the
    // transfer has stored an error.
    std::expected<https::Response, https::Error> result;
    // No limit of any kind: only the server's stop can end this transfer.
    std::thread client([&] { result = https::Transfer(request).run(counter); });
    {
        std::unique_lock lock(counter.mutex);
        // The predicate is checked before waiting, so bytes that came earlier are not missed, and
        // pieces may add up to the 10.
        ASSERT_TRUE(counter.changed.wait_for(lock, 30s, [&] { return counter.received == 10; }));
    }
    // The bytes have arrived, so the handshake is over and the client no longer depends on the CA
    // file, which goes away with the server.
    server.reset();
    client.join();
    EXPECT_FALSE(result);
    EXPECT_EQ(counter.received, 10u);
}

}  // namespace
}  // namespace zuq::test
