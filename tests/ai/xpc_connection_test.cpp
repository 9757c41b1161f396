// The transport on its own: frames, what ends a link, interruption, invalidation, idle exit.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>

#include "base/utf8.hpp"
#include "platform/xpc/connection.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/paths.hpp"
#include "platform/xpc/socket.hpp"
#include "tests/ai/ai_test_host.hpp"
#include "tests/support/eventually.hpp"

namespace zuq::test {
namespace {

using namespace std::chrono_literals;
using xpc::Value;

// Text crosses the transport repaired by the same rule as everywhere else: one U+FFFD for each
// maximal ill-formed subpart, not one per byte.
TEST(Frame, repairs_text_like_the_rest_of_the_system) {
    // The cases are cut-off sequences, an encoded surrogate, an overlong form and a value past
    // U+10FFFF. Quotes, backslashes and newlines follow some of them to check that escaping still
    // works after a repair. The second literal is split because \x81b would be read as a single
    // escape, and the last needs its length because it contains a zero byte.
    const std::string texts[] = {"a\xE3\x81",
                                 "\xE3\x81"
                                 "b",
                                 "\xF0\x9F\x98\"q",
                                 "\xED\xA0\x80\\",
                                 "\xC0\xAF\n",
                                 "\xF4\x90\x80\x80",
                                 "ok \xE3\x81\x82 \xFF",
                                 std::string("\0\x80", 2)};
    for (const std::string& text : texts) {
        // A fresh reader for each text, so that one failure cannot carry over into the next case.
        xpc::FrameReader reader;
        reader.feed(xpc::encode(xpc::wire::Call{1, "readPage:reply:", {Value{text}}}));
        auto call = reader.next();
        ASSERT_TRUE(call && *call) << testing::PrintToString(text);
        EXPECT_EQ(std::get<std::string>(std::get<xpc::wire::Call>(**call).arguments.at(0)),
                  base::utf8::repaired(text))
            << testing::PrintToString(text);
    }
}

TEST(Frame, round_trips_every_message_and_repairs_bad_utf8) {
    xpc::FrameReader reader;
    // Two messages in one feed: the reader must hand them out one at a time and in order.
    reader.feed(xpc::encode(xpc::wire::Hello{"ZUQAI"}) + xpc::encode(xpc::wire::Hello{}));
    reader.feed(xpc::encode(xpc::wire::Call{7, "readPage:reply:", {Value{std::string("a\xff")}}}));
    reader.feed(
        xpc::encode(xpc::wire::Reply{7, {Value{}, Value{std::vector<std::string>{"x", ""}}}}));
    auto hello = reader.next();
    ASSERT_TRUE(hello && *hello);
    EXPECT_EQ(std::get<xpc::wire::Hello>(**hello).exports, "ZUQAI");
    auto none = reader.next();
    ASSERT_TRUE(none && *none);
    EXPECT_EQ(std::get<xpc::wire::Hello>(**none).exports, std::nullopt);
    auto call = reader.next();
    ASSERT_TRUE(call && *call);
    const auto& c = std::get<xpc::wire::Call>(**call);
    EXPECT_EQ(c.id, 7u);
    // The single bad byte 0xFF has become U+FFFD, whose UTF-8 form is EF BF BD.
    EXPECT_EQ(std::get<std::string>(c.arguments.at(0)), "a\xEF\xBF\xBD");
    auto reply = reader.next();
    ASSERT_TRUE(reply && *reply);
    const auto& r = std::get<xpc::wire::Reply>(**reply);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.values.at(0)));
    EXPECT_EQ(std::get<std::vector<std::string>>(r.values.at(1)),
              (std::vector<std::string>{"x", ""}));
    // next() has three results: an error, a message, or success holding nothing, which means that
    // more bytes are needed. A drained reader gives the last.
    auto end = reader.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

// Declared ahead because the Reader tests use it before its definition.
std::string raw_frame(const std::string& body);

TEST(Frame, long_message_is_cut_into_frames_and_joined_again) {
    // The 2500 letters alone exceed two frames of 1000, and the tail adds characters that need
    // escaping and some that take several bytes.
    const std::string text = std::string(2500, 'x') + "\x01\"\\ページ";
    const std::string frames = xpc::encode(
        xpc::wire::Call{
            3, "readPage:reply:", {Value{text}, Value{}, Value{std::vector<std::string>{"a"}}}},
        1000);
    ASSERT_GT(frames.size(), 2 * (1000u + 4));
    // The top bit of the four-byte length marks a frame that is continued. The length itself, at
    // most 1000, fits in the two low bytes, so nothing else is set in the first one.
    EXPECT_EQ(static_cast<unsigned char>(frames[0]), 0x80u);  // more follows
    xpc::FrameReader reader;
    // Feeding seven bytes at a time ignores the frame boundaries. Before each feed the reader must
    // still report nothing, so the message may appear only once the last piece is in.
    for (std::size_t at = 0; at < frames.size(); at += 7) {
        auto none = reader.next();
        ASSERT_TRUE(none);
        ASSERT_FALSE(*none);
        reader.feed(std::string_view(frames).substr(at, 7));
    }
    auto message = reader.next();
    ASSERT_TRUE(message && *message) << (message ? "" : message.error());
    const auto& call = std::get<xpc::wire::Call>(**message);
    EXPECT_EQ(std::get<std::string>(call.arguments.at(0)), text);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(call.arguments.at(1)));
}

struct ReaderCase {
    const char* name;
    std::string body;
    // The exact text of the error, so that a body refused for the wrong reason fails the test.
    const char* fault;  // nullptr: a message
};

class Reader : public ::testing::TestWithParam<ReaderCase> {};

TEST_P(Reader, takes_messages_of_the_shape_and_refuses_the_rest_where_met) {
    xpc::FrameReader reader;
    reader.feed(raw_frame(GetParam().body));
    auto message = reader.next();
    if (GetParam().fault == nullptr) {
        ASSERT_TRUE(message) << message.error();
        EXPECT_TRUE(*message);
    } else {
        ASSERT_FALSE(message);
        EXPECT_EQ(message.error(), GetParam().fault);
    }
}

// Bodies are refused at the first fault met. The one with a million brackets is also cut short,
// yet it must be reported as too deep, which shows that the reader stops at its limit instead of
// following the nesting down. An object used as a value counts as too deep as well, while a plain
// number there is a fault of shape.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Reader,
    ::testing::Values(
        ReaderCase{"keys_in_any_order_with_spaces",
                   " { \"args\" : [ null , \"a\" , [ ] ] , \"sel\":\"s\", \"call\" : 7 } ",
                   nullptr},
        ReaderCase{"escapes_and_surrogate_pairs",
                   R"({"reply":1,"vals":["\u00e9\ud83d\ude00\n\/"]})", nullptr},
        ReaderCase{"failure", R"({"fail":2,"why":"out of memory"})", nullptr},
        ReaderCase{"deep_array", R"({"call":1,"sel":"s","args":[[["x"]]]})",
                   "frame nests too deeply"},
        ReaderCase{"million_levels", R"({"call":1,"sel":"s","args":)" + std::string(1000000, '['),
                   "frame nests too deeply"},
        ReaderCase{"object_as_value", R"({"reply":1,"vals":[{}]})", "frame nests too deeply"},
        ReaderCase{"repeated_key", R"({"reply":1,"reply":2,"vals":[]})", "frame is not a message"},
        ReaderCase{"unknown_key", R"({"reply":1,"vals":[],"x":1})", "frame is not a message"},
        ReaderCase{"negative_id", R"({"reply":-1,"vals":[]})", "frame is not a message"},
        ReaderCase{"number_as_value", R"({"reply":1,"vals":[1]})", "frame is not a message"},
        ReaderCase{"raw_control_character", "{\"reply\":1,\"vals\":[\"a\x01\"]}",
                   "frame is not JSON"},
        ReaderCase{"invalid_utf8", "{\"reply\":1,\"vals\":[\"a\xff\"]}", "frame is not JSON"},
        ReaderCase{"lone_surrogate", R"({"reply":1,"vals":["\udc00"]})", "frame is not JSON"},
        ReaderCase{"trailing_bytes", R"({"fail":2,"why":"x"} x)", "frame is not JSON"},
        ReaderCase{"cut_short", R"({"fail":2,"why":"x)", "frame is not JSON"}),
    [](const auto& info) { return std::string(info.param.name); });

// Puts the length in front, highest byte first, and leaves the body as it is, so tests can send
// what the encoder would never produce. A body of 300 bytes gets 0, 0, 1, 44. The continued bit
// stays clear for any body below 2^31 bytes.
std::string raw_frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
    return f + body;
}

// The greeting of a client that exports nothing. It must stay above bad_inputs, which copies it
// while the file's globals are being initialised in order.
const std::string hello = raw_frame(R"({"hello":{"exports":null}})");

struct BadInput {
    const char* name;
    std::string bytes;
};

// Most inputs greet properly first, so that the message after the greeting is what ends the link.
// The last one sends a continued frame of two bytes and then a final one; joined they read {"x},
// which is not JSON. Its length of 6 is given because the bytes include zeros.
const BadInput bad_inputs[] = {
    {"unknown_selector", hello + raw_frame(R"({"call":1,"sel":"shutdown:","args":[]})")},
    {"wrong_argument_kind", hello + raw_frame(R"({"call":1,"sel":"generate:reply:","args":[1]})")},
    {"missing_argument", hello + raw_frame(R"({"call":1,"sel":"generate:reply:","args":[]})")},
    {"reply_to_nothing", hello + raw_frame(R"({"reply":9,"vals":["x"]})")},
    {"call_before_hello", raw_frame(R"({"call":1,"sel":"partial:","args":[]})")},
    {"not_json", hello + raw_frame("{nope")},
    {"nests_too_deeply",
     hello + raw_frame(R"({"call":1,"sel":"generate:reply:","args":[[["deep"]]]})")},
    {"continued_garbage", hello + std::string("\x80\0\0\x02{\"", 6) + raw_frame("x}")},
};

class BadMessage : public ::testing::TestWithParam<BadInput> {
  protected:
    ServiceEnvironment env{ZUQ_AI_SERVICE_BIN};
};

TEST_P(BadMessage, ends_the_link_and_the_service_keeps_serving) {
    TestClient client(env, nullptr);
    // An answer here proves that the service is running before the raw socket connects to it.
    ASSERT_EQ(client.one("partial"), "");
    auto fd = xpc::connect_to(env.socket());
    ASSERT_TRUE(fd);
    const std::string& bytes = GetParam().bytes;
    // MSG_NOSIGNAL turns a write to a closed link into an error instead of a signal that would
    // kill the test program.
    ASSERT_EQ(::send(fd->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    // The service may say hello first; after that the link must end without a reply.
    xpc::FrameReader reader;
    for (;;) {
        pollfd p{fd->get(), POLLIN, 0};
        // Ten seconds without data or an end means that the service kept the link, which is the
        // failure this test looks for.
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "link still open";
        char buf[4096];
        const ssize_t n = ::recv(fd->get(), buf, sizeof(buf), 0);
        // Covers both an orderly end and a reset; either one counts as the link having ended.
        if (n <= 0) {
            break;
        }
        reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        while (auto m = reader.next()) {
            // Nothing complete is left, so go back and read more from the socket.
            if (!*m) {
                break;
            }
            EXPECT_TRUE(std::holds_alternative<xpc::wire::Hello>(**m));
        }
    }
    // The first client's own connection still works, so the bad input cost only the link it came
    // in on.
    EXPECT_EQ(client.one("partial"), "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadMessage, ::testing::ValuesIn(bad_inputs),
                         [](const auto& info) { return std::string(info.param.name); });

// A stand-in service in this process. It answers the calls it receives, over one link after
// another, with `actions` in order: "drop" ends a new link before saying hello, "take" ends the
// link after reading a call, "fail:WHY" answers the call as unsendable, anything else is the JSON
// array of the reply's values.
class FakeService {
  public:
    // Listening starts in the initialiser, before the thread exists, so a client may connect as
    // soon as the constructor returns.
    FakeService(const std::filesystem::path& socket, std::vector<std::string> actions)
        : listening_(*xpc::listen_on(socket)) {
        thread_ = std::thread([this, actions = std::move(actions)] {
            // Counts the actions used up across all links, so a script carries on where the
            // previous link left off.
            std::size_t next = 0;
            // An empty script never runs out: the service then keeps accepting links until the
            // destructor stops it.
            while (next < actions.size() || actions.empty()) {
                base::Fd link(::accept(listening_.get(), nullptr, nullptr));
                // accept fails once the destructor has shut the listening socket down, and that is
                // how the thread ends.
                if (!link) {
                    return;
                }
                current_.store(link.get());
                // Ends the link before anything is read from it, so the client's call is not
                // counted in calls_.
                if (next < actions.size() && actions[next] == "drop") {
                    ++next;
                    continue;
                }
                const std::string hello = raw_frame(R"({"hello":{"exports":"ZUQAI"}})");
                ::send(link.get(), hello.data(), hello.size(), MSG_NOSIGNAL);
                xpc::FrameReader reader;
                bool open = true;
                while (open && (next < actions.size() || actions.empty())) {
                    char buf[4096];
                    const ssize_t n = ::recv(link.get(), buf, sizeof(buf), 0);
                    if (n <= 0) {
                        break;  // the client ended the link: on to the next one
                    }
                    reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
                    while (auto m = reader.next()) {
                        if (!*m) {
                            break;
                        }
                        auto* call = std::get_if<xpc::wire::Call>(&**m);
                        if (call == nullptr) {
                            continue;
                        }
                        // No action is left for this call. It is counted, so a test can wait until
                        // the service really holds it, but gets no answer.
                        if (next == actions.size()) {
                            unanswered_.fetch_add(1);  // kept waiting for good
                            continue;
                        }
                        // Counted before the action is looked at, so a call that "take" leaves
                        // unanswered still shows as received.
                        calls_.fetch_add(1);
                        const std::string& action = actions[next++];
                        if (action == "take") {
                            open = false;
                            break;
                        }
                        // The answer carries the id of the call it belongs to, which is how the
                        // client matches the two.
                        const std::string id = std::to_string(call->id);
                        const std::string out =
                            action.starts_with("fail:")
                                ? raw_frame(R"({"fail":)" + id + R"(,"why":")" + action.substr(5) +
                                            "\"}")
                                : raw_frame(R"({"reply":)" + id + R"(,"vals":)" + action + "}");
                        ::send(link.get(), out.data(), out.size(), MSG_NOSIGNAL);
                    }
                }
                // After the last action the link is held open; closing it at once could reach the
                // client as an interruption right behind its answer.
                if (open && next == actions.size() && !actions.empty()) {
                    char c;
                    ::recv(link.get(), &c, 1, 0);  // until the client lets go
                }
                // Cleared while the descriptor is still open, so the destructor will not shut down
                // a number that has since been closed.
                current_.store(-1);
            }
        });
    }
    ~FakeService() {
        ::shutdown(listening_.get(), SHUT_RDWR);
        // The thread may be blocked reading from a link rather than accepting one, so that link
        // has to be ended too or the join would hang.
        if (const int link = current_.load(); link >= 0) {
            ::shutdown(link, SHUT_RDWR);
        }
        // The thread uses the members, so it must be finished before they are destroyed.
        thread_.join();
    }
    int calls() const { return calls_.load(); }
    // Calls read once the actions have run out, which the service never answers.
    int unanswered() const { return unanswered_.load(); }

  private:
    base::Fd listening_;
    std::atomic<int> current_{-1};  // the link being served, so that the destructor can end it
    std::atomic<int> calls_{0};     // calls received, on every link
    std::atomic<int> unanswered_{0};
    std::thread thread_;
};

class ClientSide : public ::testing::Test {
  protected:
    // No program exists at this path, so no real service can be started and whatever answers on
    // the socket is a FakeService.
    ClientSide() { ::setenv("ZUQ_XPC_SERVICE_PATH", "/nonexistent/ZUQAIService", 1); }
    ServiceEnvironment env{"/nonexistent/ZUQAIService"};
    xpc::Connection connection{ai::ZUQAIServiceInfo::xpcServiceName, "/nonexistent/ZUQAIService"};

    void SetUp() override {
        ASSERT_TRUE(xpc::service_folder());
        connection.set_remote_object_interface(ai::ZUQAIInterface());
        connection.resume();
    }
    // Sends partial: and waits: the reply's string, or "error: " and the description.
    std::string partial() {
        // Shared with the callbacks, which may still run after this function has given up waiting
        // and returned.
        auto promise = std::make_shared<std::promise<std::string>>();
        // The first answer wins. Setting a promise twice throws, so a reply and an error for the
        // same call must not both get through.
        auto once = std::make_shared<std::atomic<bool>>(false);
        auto future = promise->get_future();
        connection
            .remote_object_proxy_with_error_handler([promise, once](const xpc::Error& e) {
                if (!once->exchange(true)) {
                    promise->set_value("error: " + e.description);
                }
            })
            .send("partial:", {}, [promise, once](std::vector<Value> v) {
                if (!once->exchange(true)) {
                    promise->set_value(std::get<std::string>(v.at(0)));
                }
            });
        // Turns a call that is never answered into a readable mismatch instead of a test that
        // hangs.
        if (future.wait_for(30s) != std::future_status::ready) {
            return "no answer";
        }
        return future.get();
    }
};

TEST_F(ClientSide, reply_that_does_not_fit_interrupts_and_the_next_call_gets_through) {
    // The first reply holds a list where the interface expects a string. The connection drops that
    // link, and the same object opens a new one for the second call: an interruption is not final,
    // unlike an invalidation.
    FakeService fake(env.socket(), {R"([["not","a","string"]])", R"(["ok"])"});
    EXPECT_EQ(partial(),
              "error: connection to service dev.zuq.ZUQAIService was interrupted: unexpected "
              "message");
    EXPECT_EQ(partial(), "ok");
}

TEST_F(ClientSide, call_on_a_link_that_ends_before_the_services_hello_is_sent_on_the_next) {
    // A service that ends itself for idleness just as the client arrives drops the link unsaid.
    FakeService fake(env.socket(), {"drop", R"(["answered"])"});
    EXPECT_EQ(partial(), "answered");
    // Only the second link delivered the call, so sending it again did not make the service handle
    // it twice.
    EXPECT_EQ(fake.calls(), 1);
}

TEST_F(ClientSide, call_the_service_has_taken_is_never_sent_twice) {
    // "take" reads the call before ending the link. The client cannot know whether the work was
    // done, so it must report the interruption and not try again.
    FakeService fake(env.socket(), {"take", R"(["next"])"});
    const std::string first = partial();
    EXPECT_TRUE(
        first.starts_with("error: connection to service dev.zuq.ZUQAIService was "
                          "interrupted"))
        << first;
    // Still one: the failed call was not sent again behind the caller's back, and the second call
    // below makes it two.
    EXPECT_EQ(fake.calls(), 1);
    EXPECT_EQ(partial(), "next");
    EXPECT_EQ(fake.calls(), 2);
}

TEST_F(ClientSide, links_that_keep_ending_unanswered_fail_the_call_once) {
    // The first call uses up all three dropped links and then fails. One more attempt would have
    // reached the fourth action and returned "later", which has to remain for the second call.
    FakeService fake(env.socket(), {"drop", "drop", "drop", R"(["later"])"});
    EXPECT_EQ(partial(),
              "error: connection to service dev.zuq.ZUQAIService was interrupted: the service "
              "closed the link before answering");
    EXPECT_EQ(fake.calls(), 0);
    EXPECT_EQ(partial(), "later");
}

TEST_F(ClientSide, reply_the_service_cannot_send_fails_only_its_call) {
    FakeService fake(env.socket(), {"fail:out of memory", R"(["still here"])"});
    // The double colon is the selector's own, partial:, followed by the one that introduces the
    // reason.
    EXPECT_EQ(partial(),
              "error: message over the connection to service dev.zuq.ZUQAIService could not be "
              "sent: reply to partial:: out of memory");
    const pid_t link = connection.process_identifier();
    EXPECT_EQ(partial(), "still here");
    EXPECT_EQ(connection.process_identifier(), link);
    EXPECT_EQ(fake.calls(), 2);
}

TEST_F(ClientSide, missing_service_is_reported_unreachable) {
    // No FakeService is running here and the program path does not exist, so there is neither a
    // socket to join nor a service to start.
    const std::string answer = partial();
    // Only the beginning is compared, since the rest gives the cause.
    EXPECT_TRUE(answer.starts_with("error: could not reach service dev.zuq.ZUQAIService: "))
        << answer;
}

TEST_F(ClientSide, invalidation_fails_pending_and_later_calls) {
    FakeService fake(env.socket(), {});  // accepts, never answers
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    connection
        .remote_object_proxy_with_error_handler(
            [promise](const xpc::Error& e) { promise->set_value(e.description); })
        .send("partial:", {}, [](std::vector<Value>) {});
    // Invalidated while the service holds the call, not before it was sent.
    ASSERT_TRUE(eventually([&] { return fake.unanswered() == 1; }));
    // Must fail the waiting call by itself, as the service will neither answer nor close the link.
    connection.invalidate();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), "connection to service dev.zuq.ZUQAIService was invalidated");
    // Invalidation is final: a later call fails with the same description, although the service is
    // still listening.
    EXPECT_EQ(partial(), "error: connection to service dev.zuq.ZUQAIService was invalidated");
}

TEST(IdleService, ends_itself_once_no_connection_is_left) {
    ServiceEnvironment env{ZUQ_AI_SERVICE_BIN};
    ::setenv("ZUQ_XPC_IDLE_SECONDS", "1", 1);
    // Kept outside the block because the process is watched after the client has gone.
    pid_t pid;
    {
        // The only client. Leaving the block closes its connection, and from then on the service
        // has none left.
        TestClient client(env, nullptr);
        ASSERT_EQ(client.one("partial"), "");
        pid = client.service_pid();
        ASSERT_GT(pid, 0);
    }
    // Up to 1000 waits of 10 ms, ten seconds in all, against an idle time of one second.
    for (int i = 0; i < 1000 && !ended(pid); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended(pid));
    // The socket file must go as well, or the next client would find a path with nobody behind it.
    EXPECT_FALSE(std::filesystem::exists(env.socket()));
}

TEST(IdleService, requests_made_while_the_idle_service_ends_are_all_answered) {
    ServiceEnvironment env{ZUQ_AI_SERVICE_BIN};
    ::setenv("ZUQ_XPC_IDLE_SECONDS", "1", 1);
    // Outlives the block, since the removal it watches for happens after the first client has
    // left.
    std::unique_ptr<SocketRemoval> removal;
    {
        TestClient first(env, nullptr);
        ASSERT_EQ(first.one("partial"), "");
        // Set up while the client is still connected, so the service cannot remove its socket
        // before the watch begins.
        removal = std::make_unique<SocketRemoval>(env.socket());
    }
    // Each round's request goes out the moment the instance before it starts to end: it finds no
    // socket and starts a new instance, which must wait for the old one's lock and then answer.
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(removal->wait()) << "the idle service never ended";
        // Renewed before the next client connects, so the end of the instance started in this
        // round cannot be missed in the following one.
        removal = std::make_unique<SocketRemoval>(env.socket());
        TestClient client(env, nullptr);
        // The client goes away at the end of the round, which leaves this instance idle and sets
        // up the next round.
        ASSERT_EQ(client.one("partial"), "");
    }
}

}  // namespace
}  // namespace zuq::test
