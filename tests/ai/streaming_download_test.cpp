// StreamingDownload against a real HTTPS server on loopback, trusted through ZUQ_CA_FILE.

#include "ai/service/streaming_download.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/connect_proxy.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_bytes.hpp"
#include "tests/support/trusted_ca.hpp"

namespace zuq::ai {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpsServer;
using test::randomBytes;
using test::Reply;
using test::Request;

// 300 KiB, well past the 50 KiB and 100 KiB points where tests below stall or cut the reply, so
// those transfers stop with most of the file still to come.
constexpr std::size_t fileSize = 300 * 1024;

// What a consumer received from a transfer.
struct Outcome {
    // Every chunk appended in arrival order, so a lost, repeated or reordered chunk shows up as a
    // different body.
    std::string body;
    std::size_t chunks = 0;
    bool ended = false;  // normally
    // Set when the stream reports an error. drain() returns at the first error or end, so exactly
    // one of `ended` and `error` is set in what it returns.
    std::optional<ChunkStream::Error> error;
    // Read when the first chunk arrives; it stays false when no chunk was delivered.
    bool restarted = false;

    // The response was refused by the download's own rules, such as a bad status or a forbidden
    // redirect. A fault of the connection itself comes as a PlatformError instead, and the tests
    // keep the two apart.
    bool networkFailure() const {
        return error && std::holds_alternative<QwenFailure>(*error) &&
               std::get<QwenFailure>(*error).kind == QwenState::Failure::network;
    }
    bool platformError() const { return error && std::holds_alternative<PlatformError>(*error); }
};

// Pulls events until the stream reports its end or an error. Nothing here limits the wait, so a
// transfer that does neither is bounded only by the time-out given to the download.
Outcome drain(StreamingDownload& download) {
    Outcome outcome;
    for (;;) {
        ChunkStream::Next next = download.chunks().next();
        if (auto* chunk = std::get_if<ChunkStream::Chunk>(&next)) {
            // The post-increment makes this true for the first chunk only. A consumer has to know
            // at that moment whether to append to what it already has or to begin again, so the
            // flag is sampled here and not after the end.
            if (outcome.chunks++ == 0) {
                outcome.restarted = download.restarted();
            }
            outcome.body += *chunk;
        } else if (auto* error = std::get_if<ChunkStream::Error>(&next)) {
            outcome.error = *error;
            return outcome;
        } else {
            outcome.ended = true;
            return outcome;
        }
    }
}

class StreamingDownloadTest : public ::testing::Test {
  protected:
    // Runs once, before the first fixture object exists, so the test authority is in place before
    // any download of this suite is made.
    static void SetUpTestSuite() { test::trustedTestCa(); }

    // Members are initialised in the order they are declared: `hub` needs the port, so `server`
    // must stay above it. The handler reads `file` only when a request comes in, which is why the
    // file can be written afterwards in the body.
    StreamingDownloadTest()
        : content(randomBytes(fileSize, 7)),
          server([this](const Request& r) { return HttpsServer::serve_file(r, file, true); },
                 test::trustedTestCa()),
          hub{"hub.test:" + std::to_string(server.port()), "alias.test"} {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before any test can ask for it.
        std::ofstream(file, std::ios::binary) << content;
    }

    // Host names such as hub.test exist only through this resolve list, which sends them to the
    // loopback server's port without a name server.
    StreamingDownload::Options options() const {
        return {hub, test::loopbackResolve(server.port())};
    }

    // The offset goes in twice: as the Range header the server sees and as the position the
    // download believes it resumes from. For 500 the header is "Range: bytes=500-"; for 0 there is
    // none.
    std::unique_ptr<StreamingDownload> make(std::int64_t offset, std::string host = "hub.test",
                                            std::chrono::milliseconds timeout = 30s) {
        StreamingDownload::Request request{server.url(host, "/model/file.bin"), {}, timeout};
        if (offset > 0) {
            request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
        }
        return std::make_unique<StreamingDownload>(std::move(request), offset, options());
    }

    // The download is destroyed on return, so everything a test wants to check must already have
    // been copied into the Outcome.
    Outcome run(std::int64_t offset, std::string host = "hub.test") {
        auto download = make(offset, std::move(host));
        download->start();
        return drain(*download);
    }

    // Declared before `file` and `server`, so the folder is removed only after the server that
    // reads from it has gone.
    test::TempDir dir;
    const std::filesystem::path file = dir / "file.bin";
    const std::string content;
    HttpsServer server;
    const ModelHub hub;
};

// `restarted` and `from` are checked for accepted cases only; a refused case must deliver no chunk
// at all.
struct RuleCase {
    const char* what;
    std::int64_t offset;
    std::function<Reply(const Request&, const std::filesystem::path&)> reply;
    bool accepted;
    bool restarted;
    std::size_t from;  // where the delivered body starts in the file
};

TEST_F(StreamingDownloadTest, accepts_only_200_and_206_and_notices_a_restart) {
    // With the range ignored, a 200 brings the whole file, so the body starts at 0 and the
    // consumer must be told that its 500 bytes are void. The 416 case asks for bytes=307200-, one
    // past the last byte, 307199, so there is nothing to send.
    const RuleCase cases[] = {
        {"whole file", 0, [](auto& r, auto& f) { return HttpsServer::serve_file(r, f, true); },
         true, false, 0},
        {"range honoured", 500,
         [](auto& r, auto& f) { return HttpsServer::serve_file(r, f, true); }, true, false, 500},
        {"range ignored", 500,
         [](auto& r, auto& f) { return HttpsServer::serve_file(r, f, false); }, true, true, 0},
        {"206 unasked", 0, [](auto&, auto& f) { return Reply::file(f, 0, fileSize, 206); }, true,
         false, 0},
        {"416", static_cast<std::int64_t>(fileSize),
         [](auto& r, auto& f) { return HttpsServer::serve_file(r, f, true); }, false, false, 0},
        {"404", 0, [](auto&, auto&) { return Reply::text("no such file", 404); }, false, false, 0},
        {"503", 100, [](auto&, auto&) { return Reply::text("busy", 503); }, false, false, 0},
        {"204", 0, [](auto&, auto&) { return Reply::status_only(204); }, false, false, 0},
        {"300 with a location", 0, [](auto&, auto&) { return Reply::redirect(300, "/elsewhere"); },
         false, false, 0},
    };
    for (const RuleCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Replaces the handler of the same running server, so the cases differ only in the offset
        // and in the reply.
        server.set_handler([&](const Request& r) { return c.reply(r, file); });
        const Outcome outcome = run(c.offset);
        if (c.accepted) {
            EXPECT_TRUE(outcome.ended);
            EXPECT_EQ(outcome.restarted, c.restarted);
            // Compared inside EXPECT_TRUE so that a mismatch prints the size received rather than
            // 300 KiB of random bytes.
            EXPECT_TRUE(outcome.body == content.substr(c.from)) << outcome.body.size() << " bytes";
        } else {
            EXPECT_TRUE(outcome.networkFailure());
            // The text of an error reply, such as "busy" with the 503, must not reach the consumer
            // as if it were part of the file.
            EXPECT_EQ(outcome.chunks, 0u);
        }
    }
}

// The header check is a list of permitted names, so any header that the client library adds by
// itself, for example a User-Agent, makes the test fail.
TEST_F(StreamingDownloadTest, sends_a_range_only_when_resuming_and_no_header_of_its_own) {
    run(0);
    run(4096);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);
    EXPECT_EQ(requests[1].header("Range"), "bytes=4096-");
    for (const Request& request : requests) {
        EXPECT_EQ(request.method, "GET");
        for (const auto& [name, value] : request.headers) {
            EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Range") << name;
        }
    }
}

// A host passes when it equals a hub name or ends with a dot and that name. So "xhf.co" fails for
// want of the dot, while ".hf.co" passes. Case counts, and the port is dropped from the hub's own
// entry but not from the host being tested.
TEST(StreamingDownloadAllowed, follows_only_the_hub_the_alias_and_their_subdomains) {
    const ModelHub hub{"huggingface.co:8443", "hf.co"};
    const std::pair<std::optional<std::string_view>, bool> cases[] = {
        {"huggingface.co", true},
        {"hf.co", true},
        {"cdn-lfs.huggingface.co", true},
        {"a.b.hf.co", true},
        {std::nullopt, false},
        {"", false},
        {"HuggingFace.co", false},
        {"HF.CO", false},
        {"evilhuggingface.co", false},
        {"xhf.co", false},
        {".hf.co", true},
        {"huggingface.co.evil.test", false},
        {"huggingface.co:8443", false},
        {"co", false},
    };
    for (const auto& [host, allowed] : cases) {
        EXPECT_EQ(StreamingDownload::allowed(host, hub), allowed) << host.value_or("(none)");
    }
}

// The targets cover a subdomain of the hub, the alias, a subdomain of the alias and a relative
// location, which stays on the host that sent it.
TEST_F(StreamingDownloadTest, follows_redirects_to_hub_hosts_one_hop_at_a_time) {
    const std::string port = std::to_string(server.port());
    for (const std::string& target : std::vector<std::string>{
             "https://cdn.hub.test:" + port + "/blob", "https://alias.test:" + port + "/blob",
             "https://eu.alias.test:" + port + "/blob", std::string("/blob")}) {
        SCOPED_TRACE(target);
        // The server keeps its request list for the whole test, so each round counts from where
        // the last one stopped.
        const std::size_t before = server.requests().size();
        server.set_handler([&](const Request& r) {
            if (r.path() == "/blob") {
                return HttpsServer::serve_file(r, file, true);
            }
            return Reply::redirect(302, target);
        });
        const Outcome outcome = run(1000);
        EXPECT_TRUE(outcome.ended);
        EXPECT_TRUE(outcome.body == content.substr(1000)) << outcome.body.size() << " bytes";
        const auto requests = server.requests();
        // Two more requests: the redirect and its target. ASSERT, because the lines below read the
        // last entry as the target's.
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests.back().path(), "/blob");
        EXPECT_EQ(requests.back().header("Range"), "bytes=1000-");  // kept on every hop
    }
}

// A hub that answers with 302 to an allowed host and then sends a body without end: the target
// is asked for as soon as the redirect's headers are in, and the redirect's body is not read (the
// server could write no more than what the socket buffers took before the client dropped it).
TEST_F(StreamingDownloadTest, an_allowed_redirect_with_an_endless_body_is_followed_at_its_headers) {
    const fs::path endless = dir / "endless";
    // Writing one byte creates the file, since resize_file can only change one that exists.
    std::ofstream(endless, std::ios::binary).put(0);
    fs::resize_file(endless, std::uintmax_t{1} << 40);  // sparse: a terabyte announced
    const std::string port = std::to_string(server.port());
    server.set_handler([&](const Request& r) {
        if (r.path() == "/blob") {
            return HttpsServer::serve_file(r, file, true);
        }
        // A redirect that announces a body of 2^40 bytes. A client that read the body to its end
        // before following would not finish.
        Reply reply = Reply::file(endless, 0, std::uint64_t{1} << 40, 302);
        reply.with_header("Location", "https://cdn.hub.test:" + port + "/blob");
        return reply;
    });
    auto download = make(0);
    download->start();
    // Without the follow at the headers, the endless body keeps the target from ever being asked.
    ASSERT_TRUE(test::eventually([&] { return server.requests().size() == 2; }));
    const Outcome outcome = drain(*download);
    EXPECT_TRUE(outcome.ended);
    EXPECT_TRUE(outcome.body == content) << outcome.body.size() << " bytes";
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path(), "/blob");
    // The sum includes the file served by the target, so its size is taken off and what remains
    // was sent for the redirect. The limit is 64 MiB out of a terabyte. Were less than the file
    // sent, the unsigned difference would wrap to a huge number and fail too.
    EXPECT_LT(server.body_bytes_sent() - content.size(), std::uint64_t{64} << 20);
}

TEST_F(StreamingDownloadTest, refuses_redirects_elsewhere_as_a_network_failure) {
    const std::string port = std::to_string(server.port());
    // Each target breaks one rule: a foreign host, a name that ends in hub.test without the dot, a
    // different case, plain http to the right host, a local file, and a bare address, even though
    // that address is where the server listens.
    for (const std::string& target : std::vector<std::string>{
             "https://evil.test:" + port + "/blob", "https://xhub.test:" + port + "/blob",
             "https://HUB.test:" + port + "/blob", "http://hub.test:" + port + "/blob",
             std::string("file:///etc/passwd"),
             std::string("https://127.0.0.1:") + port + "/blob"}) {
        SCOPED_TRACE(target);
        const std::size_t before = server.requests().size();
        server.set_handler([&](const Request& r) {
            // The target would be served if it were asked for, so following the redirect would
            // show as a normal end and not be hidden by some other failure.
            if (r.path() == "/blob") {
                return HttpsServer::serve_file(r, file, true);
            }
            return Reply::redirect(307, target);
        });
        const Outcome outcome = run(0);
        EXPECT_TRUE(outcome.networkFailure());
        EXPECT_EQ(outcome.chunks, 0u);
        EXPECT_EQ(server.requests().size(), before + 1);  // the target was never asked
    }
}

TEST_F(StreamingDownloadTest, a_redirect_loop_between_hub_hosts_ends_as_a_network_failure) {
    // The first path is neither, so the chain runs file.bin, /a, /b, /a and so on. Every hop stays
    // on a permitted host, so only a limit on the number of hops can end it.
    server.set_handler(
        [](const Request& r) { return Reply::redirect(301, r.path() == "/a" ? "/b" : "/a"); });
    const Outcome outcome = run(0);
    EXPECT_TRUE(outcome.networkFailure());
    // A loose bound: it proves that a limit exists without fixing its value.
    EXPECT_LT(server.requests().size(), 40u);
}

TEST_F(StreamingDownloadTest, delivers_the_data_before_a_cut_connection_then_the_error) {
    server.set_handler([this](const Request& r) {
        Reply reply = HttpsServer::serve_file(r, file, true);
        // The connection ends after 102400 of the 307200 bytes. What arrived must come out first,
        // so that a consumer can keep it and resume from there.
        reply.cut_after = 100 * 1024;
        return reply;
    });
    const Outcome outcome = run(0);
    EXPECT_TRUE(outcome.platformError());
    EXPECT_TRUE(outcome.body == content.substr(0, 100 * 1024)) << outcome.body.size() << " bytes";
}

TEST_F(StreamingDownloadTest, a_server_that_stops_sending_times_out_after_the_data_it_sent) {
    server.set_handler([this](const Request& r) {
        Reply reply = HttpsServer::serve_file(r, file, true);
        reply.stall_after = 50 * 1024;
        return reply;
    });
    // Two seconds instead of the default 30, because the test has to sit through the whole
    // time-out.
    auto download = make(0, "hub.test", 2s);
    download->start();
    const Outcome outcome = drain(*download);
    EXPECT_TRUE(outcome.platformError());
    EXPECT_TRUE(outcome.body == content.substr(0, 50 * 1024)) << outcome.body.size() << " bytes";
}

TEST_F(StreamingDownloadTest, an_unreachable_server_is_a_transport_error) {
    // Built by hand because make() points at the running server. The resolve entry leads to port 1
    // on loopback, where the connection is expected to fail.
    StreamingDownload download({"https://hub.test:1/file.bin", {}, 30s}, 0,
                               {hub, {"hub.test:1:127.0.0.1"}});
    download.start();
    EXPECT_TRUE(drain(download).platformError());
}

TEST_F(StreamingDownloadTest, cancel_before_start_does_nothing_and_twice_nothing_more) {
    auto download = make(0);
    // A cancel with no transfer running must leave no mark: the start that follows still delivers
    // the whole file.
    download->cancel();
    download->start();
    EXPECT_TRUE(drain(*download).body == content);

    server.set_handler([this](const Request& r) {
        Reply reply = HttpsServer::serve_file(r, file, true);
        // Stalling after 1 KiB keeps the transfer open, so the cancel below meets one that is
        // running and not one that has finished.
        reply.stall_after = 1024;
        return reply;
    });
    auto stalled = make(0);
    stalled->start();
    // Waiting for the first chunk proves the transfer is under way; std::get throws if something
    // else came first.
    EXPECT_EQ(std::get<ChunkStream::Chunk>(stalled->chunks().next()).size() > 0, true);
    stalled->cancel();
    stalled->cancel();
    // Chunks queued before the cancel may still come out, so only the final error is checked and
    // not the body.
    const Outcome outcome = drain(*stalled);
    EXPECT_TRUE(outcome.platformError());
    // A cancel after the stream has reported its error must be harmless as well.
    stalled->cancel();
}

TEST_F(StreamingDownloadTest, releasing_a_stalled_transfer_ends_it) {
    server.set_handler([this](const Request& r) {
        Reply reply = HttpsServer::serve_file(r, file, true);
        reply.stall_after = 1024;
        return reply;
    });
    auto download = make(0);
    download->start();
    // With a chunk in hand the thread is known to be inside the transfer, which is the state the
    // release has to cope with.
    ASSERT_TRUE(std::holds_alternative<ChunkStream::Chunk>(download->chunks().next()));
    download.reset();  // joins its thread, well before the 30-second time-out
}

TEST_F(StreamingDownloadTest, an_untrusted_certificate_is_a_transport_error) {
    // Built from a list of names instead of the test authority. The name matches the host asked
    // for, so the issuer of the certificate is what the client must object to.
    HttpsServer stranger(
        [this](const Request& r) { return HttpsServer::serve_file(r, file, true); },
        std::vector<std::string>{"hub.test"});
    StreamingDownload download({stranger.url("hub.test", "/file.bin"), {}, 30s}, 0,
                               {hub, test::loopbackResolve(stranger.port())});
    download.start();
    const Outcome outcome = drain(download);
    EXPECT_TRUE(outcome.platformError());
    EXPECT_EQ(outcome.chunks, 0u);
}

// Behind a company proxy (https_proxy): the model file comes through the proxy's tunnel, resumed
// and redirected as without it; a proxy that refuses the tunnel ends the attempt with its status.
TEST_F(StreamingDownloadTest, a_model_file_comes_through_a_connect_proxy) {
    test::ConnectProxy proxy;
    // Declared after `proxy`, so it is destroyed first and the settings do not outlive the proxy
    // they point to.
    test::ProxyVariables env(proxy);
    const std::string port = std::to_string(server.port());
    server.set_handler([&](const Request& r) {
        if (r.path() == "/blob") {
            return HttpsServer::serve_file(r, file, true);
        }
        return Reply::redirect(302, "https://cdn.hub.test:" + port + "/blob");
    });
    const Outcome outcome = run(1000);
    EXPECT_TRUE(outcome.ended);
    EXPECT_TRUE(outcome.body == content.substr(1000)) << outcome.body.size() << " bytes";
    // One tunnel for each host: the redirect leads to another name, so the proxy is asked a second
    // time.
    EXPECT_EQ(proxy.targets(),
              (std::vector<std::string>{"hub.test:" + port, "cdn.hub.test:" + port}));
    // Equal counts show that no connection reached the server without passing through a tunnel.
    EXPECT_EQ(server.connections(), proxy.tunnels());

    proxy.refuse(407);
    const Outcome refused = run(0);
    // ASSERT, because the next line reads the error as a PlatformError and would throw on anything
    // else.
    ASSERT_TRUE(refused.platformError());
    EXPECT_EQ(std::get<PlatformError>(*refused.error).message, "proxy refused: HTTP 407");
    EXPECT_EQ(refused.chunks, 0u);
}

}  // namespace
}  // namespace zuq::ai
