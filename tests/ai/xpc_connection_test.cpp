// The transport on its own: frames, what ends a link, interruption, invalidation, idle exit.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "platform/xpc/connection.hpp"
#include "platform/xpc/frame.hpp"
#include "platform/xpc/paths.hpp"
#include "platform/xpc/socket.hpp"
#include "tests/ai/ai_test_host.hpp"

namespace zuq::test {
namespace {

using namespace std::chrono_literals;
using xpc::Value;

TEST(Frame, round_trips_every_message_and_repairs_bad_utf8) {
    xpc::FrameReader reader;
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
    EXPECT_EQ(std::get<std::string>(c.arguments.at(0)), "a\xEF\xBF\xBD");
    auto reply = reader.next();
    ASSERT_TRUE(reply && *reply);
    const auto& r = std::get<xpc::wire::Reply>(**reply);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(r.values.at(0)));
    EXPECT_EQ(std::get<std::vector<std::string>>(r.values.at(1)),
              (std::vector<std::string>{"x", ""}));
    auto end = reader.next();
    ASSERT_TRUE(end);
    EXPECT_FALSE(*end);
}

std::string raw_frame(const std::string& body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string f{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
    return f + body;
}

const std::string hello = raw_frame(R"({"hello":{"exports":null}})");

struct BadInput {
    const char* name;
    std::string bytes;
};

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
    ASSERT_EQ(client.one("partial"), "");
    auto fd = xpc::connect_to(env.socket());
    ASSERT_TRUE(fd);
    const std::string& bytes = GetParam().bytes;
    ASSERT_EQ(::send(fd->get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
    // The service may say hello first; after that the link must end without a reply.
    xpc::FrameReader reader;
    for (;;) {
        pollfd p{fd->get(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10000), 1) << "link still open";
        char buf[4096];
        const ssize_t n = ::recv(fd->get(), buf, sizeof(buf), 0);
        if (n <= 0) {
            break;
        }
        reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
        while (auto m = reader.next()) {
            if (!*m) {
                break;
            }
            EXPECT_TRUE(std::holds_alternative<xpc::wire::Hello>(**m));
        }
    }
    EXPECT_EQ(client.one("partial"), "");
}

INSTANTIATE_TEST_SUITE_P(Inputs, BadMessage, ::testing::ValuesIn(bad_inputs),
                         [](const auto& info) { return std::string(info.param.name); });

// A stand-in service in this process that answers each link's first call with `answers[i]`.
class FakeService {
  public:
    FakeService(const std::filesystem::path& socket, std::vector<std::string> answers)
        : listening_(*xpc::listen_on(socket)) {
        thread_ = std::thread([this, answers = std::move(answers)] {
            for (const std::string& answer : answers) {
                xpc::Fd link(::accept(listening_.get(), nullptr, nullptr));
                if (!link) {
                    return;
                }
                current_.store(link.get());
                const std::string hello = raw_frame(R"({"hello":{"exports":"ZUQAI"}})");
                ::send(link.get(), hello.data(), hello.size(), MSG_NOSIGNAL);
                xpc::FrameReader reader;
                std::optional<std::uint64_t> id;
                while (!id) {
                    char buf[4096];
                    const ssize_t n = ::recv(link.get(), buf, sizeof(buf), 0);
                    if (n <= 0) {
                        return;
                    }
                    reader.feed(std::string_view(buf, static_cast<std::size_t>(n)));
                    while (auto m = reader.next()) {
                        if (!*m) {
                            break;
                        }
                        if (auto* call = std::get_if<xpc::wire::Call>(&**m)) {
                            id = call->id;
                        }
                    }
                }
                const std::string out =
                    raw_frame(R"({"reply":)" + std::to_string(*id) + R"(,"vals":)" + answer + "}");
                ::send(link.get(), out.data(), out.size(), MSG_NOSIGNAL);
                char c;
                ::recv(link.get(), &c, 1, 0);  // until the client lets go
                current_.store(-1);
            }
        });
    }
    ~FakeService() {
        ::shutdown(listening_.get(), SHUT_RDWR);
        if (const int link = current_.load(); link >= 0) {
            ::shutdown(link, SHUT_RDWR);
        }
        thread_.join();
    }

  private:
    xpc::Fd listening_;
    std::atomic<int> current_{-1};  // the link being served, so that the destructor can end it
    std::thread thread_;
};

class ClientSide : public ::testing::Test {
  protected:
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
        auto promise = std::make_shared<std::promise<std::string>>();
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
        if (future.wait_for(30s) != std::future_status::ready) {
            return "no answer";
        }
        return future.get();
    }
};

TEST_F(ClientSide, reply_that_does_not_fit_interrupts_and_the_next_call_gets_through) {
    FakeService fake(env.socket(), {R"([["not","a","string"]])", R"(["ok"])"});
    EXPECT_EQ(partial(),
              "error: connection to service dev.zuq.ZUQAIService was interrupted: unexpected "
              "message");
    EXPECT_EQ(partial(), "ok");
}

TEST_F(ClientSide, missing_service_is_reported_unreachable) {
    const std::string answer = partial();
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
    std::this_thread::sleep_for(50ms);
    connection.invalidate();
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(future.get(), "connection to service dev.zuq.ZUQAIService was invalidated");
    EXPECT_EQ(partial(), "error: connection to service dev.zuq.ZUQAIService was invalidated");
}

TEST(IdleService, ends_itself_once_no_connection_is_left) {
    ServiceEnvironment env{ZUQ_AI_SERVICE_BIN};
    ::setenv("ZUQ_XPC_IDLE_SECONDS", "1", 1);
    pid_t pid;
    {
        TestClient client(env, nullptr);
        ASSERT_EQ(client.one("partial"), "");
        pid = client.service_pid();
        ASSERT_GT(pid, 0);
    }
    for (int i = 0; i < 1000 && !ended(pid); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(ended(pid));
    EXPECT_FALSE(std::filesystem::exists(env.socket()));
}

}  // namespace
}  // namespace zuq::test
