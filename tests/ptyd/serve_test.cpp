// The connection loop and request dispatch, driven over socket pairs with real sessions behind.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ptyd/daemon/serve/dispatch.hpp"
#include "tests/ptyd/serve_fixture.hpp"

namespace zuq_ptyd::test {
namespace {

using zuq::test::eventually;
using zuq::test::FrameClient;
using zuq_proto::Response;

using zuq::test::with_length_prefix;

// Reads the peer's raw bytes until it closes the stream.
std::string raw_until_closed(FrameClient& client) {
    // A stream socket may split one frame over several reads or join several in one, so the chunks
    // are gathered and compared only once the peer has closed. Callers can use this only where the
    // daemon ends the connection, since an open, silent stream would keep the loop waiting.
    std::string all;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
        // Zero is an orderly end and a negative value an error. Both stop the loop, and the caller
        // gets whatever arrived before.
        if (n <= 0) {
            return all;
        }
        all.append(buf, static_cast<std::size_t>(n));
    }
}

class ServeTest : public ServeFixture {};

TEST_F(ServeTest, first_frame_refusals_are_sent_byte_for_byte_and_end_quietly) {
    struct Case {
        const char* first_body;
        const char* reply_body;  // "" when nothing is sent
    };
    // The first two cases have the right version but are not a hello: one is another method, one
    // an event. The third is a hello with a newer version and gets code 69 instead of 400. The
    // reply id is empty in all three, even where the request carried "1".
    const Case cases[] = {
        {R"({"version":2,"kind":"request","id":"1","method":"pty_list","params":null})",
         R"({"version":2,"kind":"response","id":"","ok":false,"error":{"code":400,"message":"最初のメッセージは hello です"}})"},
        {R"({"version":2,"kind":"event","event":"x","data":null})",
         R"({"version":2,"kind":"response","id":"","ok":false,"error":{"code":400,"message":"最初のメッセージは hello です"}})"},
        {R"({"version":3,"kind":"request","id":"1","method":"hello","params":null})",
         R"({"version":2,"kind":"response","id":"","ok":false,"error":{"code":69,"message":"protocol version 3 is newer than 2; run `zuq update`"}})"},
    };
    // Each case needs its own connection because the refusal ends the one it was sent on.
    for (const auto& c : cases) {
        FrameClient& client = connect();
        ASSERT_TRUE(client.send_raw(with_length_prefix(c.first_body)));
        EXPECT_EQ(raw_until_closed(client), with_length_prefix(c.reply_body)) << c.first_body;
        EXPECT_EQ(ending(client), "") << c.first_body;
    }

    // A peer that ends its stream before the first frame gets no reply, and the end is not
    // reported as an error.
    FrameClient& silent = connect();
    silent.shutdown();
    EXPECT_EQ(raw_until_closed(silent), "");
    EXPECT_EQ(ending(silent), "");
}

TEST_F(ServeTest, unreadable_frames_end_the_connection_with_a_log_text) {
    FrameClient& huge = connect();
    ASSERT_TRUE(huge.hello());
    // Only the prefix is sent: the daemon must refuse it without waiting for the body.
    ASSERT_TRUE(huge.send_raw(std::string("\x00\x89\x54\x40", 4)));
    // The four bytes are a big-endian length: 0x00895440 is 9000000. They are built with an
    // explicit count because the first one is zero and would end a C string. The client stays
    // open, so ending() would block here if the daemon waited for the body.
    EXPECT_EQ(ending(huge), "フレーム: frame is too large: 9000000");

    FrameClient& unknown = connect();
    ASSERT_TRUE(unknown.hello());
    ASSERT_TRUE(unknown.send_raw(
        with_length_prefix(R"({"version":2,"kind":"request","id":"1","method":"pty_lists"})")));
    // rfind with position 0 is a starts-with test, so whatever the JSON parser adds after the
    // method name is left open.
    EXPECT_EQ(ending(unknown).rfind("フレーム: invalid frame JSON: unknown variant `pty_lists`", 0), 0u);

    FrameClient& newer = connect();
    ASSERT_TRUE(newer.hello());
    ASSERT_TRUE(newer.send_raw(
        with_length_prefix(R"({"version":3,"kind":"request","id":"1","method":"pty_list"})")));
    // Unlike the two bad frames above, a newer version is answered before the connection ends, and
    // it ends with no log text.
    auto refusal = newer.read();
    ASSERT_TRUE(refusal);
    EXPECT_EQ(std::get<Response>(refusal->message).error,
              (zuq_proto::ErrorBody{69, "protocol version 3 is newer than 2; run `zuq update`"}));
    EXPECT_EQ(ending(newer), "");
}

TEST_F(ServeTest, hello_is_answered_every_time_and_widens_the_owner_set) {
    FrameClient& client = connect();
    // The owners list holds a number, a null and a repeated "b" on purpose: such entries must not
    // make hello fail.
    ASSERT_TRUE(client.send_request("h1", Method::Hello, Value{{"owners", {"b", 1, "a", "b", nullptr}}}));
    auto first = client.read();
    ASSERT_TRUE(first);
    // The connection is served on a thread of this process, so the pid in the reply is the test's
    // own.
    const std::string expected = R"({"version":2,"kind":"response","id":"h1","ok":true,"result":{"app":"zuq-ptyd","pid":)" +
                                 std::to_string(::getpid()) + R"(,"version":2}})";
    // The first 4 bytes of an encoded frame are its length prefix, and only the body is compared.
    EXPECT_EQ(zuq_proto::frame::encode(*first)->substr(4), expected);

    // Sessions owned by "c" become visible only after a second hello names it.
    FrameClient& opener = connect();
    ASSERT_TRUE(opener.hello());
    const std::string id = open(opener, script("wait.sh", "read line"), "c");

    auto sessions_seen = [&] {
        auto response = client.call("l", Method::PtyList);
        // 99 stands for a failed call. It differs from both expected counts, so a failure cannot
        // pass for an empty list.
        return response && response->result ? (*response->result)["sessions"].size() : 99u;
    };
    EXPECT_EQ(sessions_seen(), 0u);
    auto again = client.call("h2", Method::Hello, Value{{"owners", {"c"}}});
    ASSERT_TRUE(again && again->ok);
    EXPECT_EQ(sessions_seen(), 1u);

    // Responses and events from a client are ignored without a word.
    ASSERT_TRUE(client.send(zuq_proto::Event{"whatever", nullptr}));
    ASSERT_TRUE(client.send(Response{"x", true, Value::object(), std::nullopt}));
    // The event and the response went out earlier on the same stream, so an answer to this request
    // shows that both were read past and the connection survived.
    auto still = client.call("l2", Method::PtyList);
    ASSERT_TRUE(still && still->ok);
}

TEST_F(ServeTest, unserved_methods_answer_501_whatever_their_params) {
    FrameClient& client = connect();
    ASSERT_TRUE(client.hello());
    const Method unserved[] = {Method::TabsList,      Method::ProjectList,    Method::ProjectImport,
                               Method::WorktreeList,  Method::WorktreeNew,    Method::WorktreeRemove,
                               Method::AgentList,     Method::AgentRun,       Method::Run,
                               Method::Open,          Method::Update,         Method::ConfigEffective,
                               Method::Cdp,           Method::CdpStop};
    ASSERT_EQ(std::size(unserved), 14u);
    for (Method m : unserved) {
        // Null, an object and a bare string all get the same 501, so the params must not be judged
        // before the method is found to be unserved.
        for (const Value& params : {Value(nullptr), Value{{"x", 1}}, Value("junk")}) {
            auto response = client.call("m", m, params);
            ASSERT_TRUE(response) << zuq_proto::method_name(m);
            EXPECT_EQ(response->error, (zuq_proto::ErrorBody{501, "この版の ptyd では未実装です"}))
                << zuq_proto::method_name(m);
        }
    }
}

TEST_F(ServeTest, place_input_forms_write_exactly_what_they_should) {
    FrameClient& client = connect();
    ASSERT_TRUE(client.hello());
    // Echo is turned off before "ready" is printed. Waiting for that word therefore ensures that
    // later output comes from the script and not from the terminal repeating the input. The empty
    // IFS and -r keep spaces and backslashes as typed.
    const std::string id = open(client, script("echo.sh", "stty -echo\necho ready\nwhile IFS= read -r line; do printf 'got:%s\\n' \"$line\"; done"));
    ASSERT_NE(client.read_output_until(id, "ready"), "");

    struct Case {
        Value params;
        std::optional<zuq_proto::ErrorBody> error;
    };
    // The order matters, because accepted inputs add up on one terminal line. "one ", "two" and
    // the data ending in \r give a single line, and "four\r" gives the next. Newlines and control
    // characters are refused in text but escapes and \r pass in data. A reply key takes
    // precedence: null is an error even beside valid data, and a string makes the bad text beside
    // it harmless.
    const Case cases[] = {
        {Value{{"session", id}, {"text", "a\nb"}}, zuq_proto::ErrorBody{400, "引数が不正です: 入力に改行を含められません"}},
        {Value{{"session", id}, {"text", "a\tb"}}, zuq_proto::ErrorBody{400, "引数が不正です: 入力に制御文字を含められません"}},
        {Value{{"session", id}, {"reply", nullptr}, {"data", "x\r"}}, zuq_proto::ErrorBody{400, "引数が不正です: invalid type: null, expected a string"}},
        {Value{{"session", "s-nope"}, {"text", ""}}, zuq_proto::ErrorBody{404, "そのセッションはありません"}},
        {Value{{"session", id}, {"text", ""}}, std::nullopt},
        {Value::array({id, "one "}), std::nullopt},
        {Value{{"session", id}, {"text", "two"}}, std::nullopt},
        {Value{{"session", id}, {"data", "\x1b[D\x1b[C three\r"}}, std::nullopt},
        {Value{{"session", id}, {"reply", "four\r"}, {"text", "\n\x01 ignored"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto response = client.call("p", Method::PtyPlaceInput, c.params);
        ASSERT_TRUE(response) << c.params.dump();
        if (c.error) {
            EXPECT_EQ(response->error, c.error) << c.params.dump();
        } else {
            EXPECT_TRUE(response->ok) << c.params.dump();
            EXPECT_EQ(response->result, Value::object());
        }
    }
    // Nothing from the refused requests reached the terminal.
    const std::string out = client.read_output_until(id, "four\r\n");
    EXPECT_NE(out.find("got:one two\x1b[D\x1b[C three\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("got:four\r\n"), std::string::npos) << out;
    // The letter "a" occurs in the refused texts and in no accepted one, so finding it would mean
    // that a refused request was partly written.
    EXPECT_EQ(out.find("a"), std::string::npos) << out;
}

TEST_F(ServeTest, resize_and_close_change_what_the_list_shows) {
    FrameClient& client = connect();
    ASSERT_TRUE(client.hello());
    const std::string id = open(client, script("size.sh", "while read line; do stty size; done"));

    auto listed_size = [&] {
        auto response = client.call("l", Method::PtyList);
        const auto& sessions = (*response->result)["sessions"];
        // The pair of -1 means that no session is listed, which no real size can equal.
        return sessions.empty() ? std::pair(-1, -1)
                                : std::pair(sessions[0]["cols"].get<int>(), sessions[0]["rows"].get<int>());
    };
    EXPECT_EQ(listed_size(), std::pair(80, 24));

    // 70000 does not fit the 16-bit column count of a terminal window size, whose largest value is
    // 65535. It must be refused, not cut down to 4464.
    auto bad = client.call("r", Method::PtyResize, Value{{"session", id}, {"cols", 70000}, {"rows", 5}});
    EXPECT_EQ(bad->error->code, 400);
    auto gone = client.call("r", Method::PtyResize, Value{{"session", "s-x"}, {"cols", 10}, {"rows", 5}});
    EXPECT_EQ(gone->error, (zuq_proto::ErrorBody{404, "そのセッションはありません"}));
    EXPECT_EQ(listed_size(), std::pair(80, 24));

    auto ok = client.call("r", Method::PtyResize, Value::array({id, 100, 30}));
    ASSERT_TRUE(ok && ok->ok);
    EXPECT_EQ(listed_size(), std::pair(100, 30));
    // The list shows only what the daemon reports. Sending a line makes the script run stty, which
    // asks the terminal itself and prints rows first, so 100 columns by 30 rows reads "30 100".
    ASSERT_TRUE(client.call("i", Method::PtyPlaceInput, Value{{"session", id}, {"data", "\r"}})->ok);
    EXPECT_NE(client.read_output_until(id, "30 100"), "");

    auto closed = client.call("c", Method::PtyClose, Value{{"session", id}});
    ASSERT_TRUE(closed && closed->ok);
    EXPECT_EQ(closed->result, Value::object());
    EXPECT_EQ(listed_size(), std::pair(-1, -1));
    for (Method m : {Method::PtyClose, Method::PtyPlaceInput}) {
        Value params{{"session", id}, {"text", "x"}};
        EXPECT_EQ(client.call("again", m, params)->error,
                  (zuq_proto::ErrorBody{404, "そのセッションはありません"}));
    }

    // The closed session's reader ends without a pty_exit.
    ASSERT_TRUE(eventually([&] {
        // The fixture holds only weak pointers, so they expire once the table and the reader
        // thread have both let go of the terminal. Looking for events before that could miss a
        // late pty_exit.
        for (auto& weak : ptys_) {
            if (!weak.expired()) return false;
        }
        return true;
    }));
    auto marker = client.call("last", Method::PtyList);
    ASSERT_TRUE(marker);
    while (auto event = client.next_event(std::chrono::milliseconds(100))) {
        EXPECT_NE(event->event, "pty_exit");
    }
}

TEST_F(ServeTest, a_client_that_stops_reading_sees_the_end_of_the_stream_and_can_take_its_session_back) {
    FrameClient& client = connect();
    ASSERT_TRUE(client.hello({"w"}));
    const std::string id =
        open(client, script("flood.sh", "exec yes 'flooding the client that never reads'"), "w");
    // The writer gives up (its queue overflows, or a send blocks for 2 seconds); the session no
    // longer streams to it and goes on.
    ASSERT_TRUE(eventually([&] { return !attached(id); }));
    // A growing backlog proves that the session still produces output. Once it is full its size no
    // longer changes, so having reached BACKLOG_MAX counts as well.
    const std::size_t before = retained(id);
    EXPECT_TRUE(eventually([&] { return retained(id) != before || retained(id) == BACKLOG_MAX; }));

    // Told without a request of its own: what was sent, then the end, and the connection ends
    // quietly.
    ASSERT_TRUE(client.wait_closed());
    EXPECT_EQ(ending(client), "");
    EXPECT_TRUE(entry(id).has_value());

    FrameClient& again = connect();
    ASSERT_TRUE(again.hello({"w"}));
    // No request names the session on the new connection: a hello with the same owner and a list
    // call are enough for its output to flow here.
    auto listed = again.call("l", Method::PtyList);
    ASSERT_TRUE(listed && listed->ok);
    EXPECT_NE(again.read_output_until(id, "flooding the client that never reads\r\n"), "");
    EXPECT_TRUE(attached(id));
}

TEST_F(ServeTest, a_closed_connection_leaves_its_sessions_running_and_unattached) {
    FrameClient& first = connect();
    ASSERT_TRUE(first.hello({"w"}));
    const std::string id = open(first, script("wait.sh", "read line"), "w");
    ASSERT_TRUE(attached(id));
    first.close();
    // ending() returns only after serve::run has, so the session must be detached by now and the
    // next check needs no polling.
    EXPECT_EQ(ending(first), "");
    EXPECT_FALSE(attached(id));
    EXPECT_TRUE(entry(id).has_value());
}

TEST_F(ServeTest, shutdown_replies_then_ends_the_process_with_status_0) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const std::string shell = script("wait.sh", "read line");
    // Shutdown ends the whole process that serves it, so the connection is served in a child to
    // keep the test runner alive.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[1]);
        // The child has its own table, which the fixture never sees. TearDown therefore cannot end
        // this session, and the test has to do it by itself.
        auto sessions = std::make_shared<session::Sessions>();
        (void)serve::run(zuq::base::Fd(fds[0]), sessions);
        std::_Exit(3);  // only reached when the connection ended without shutdown
    }
    ::close(fds[0]);
    // The parent has given up its copy of the daemon's end. If it kept it, the stream would stay
    // open after the child's exit and wait_closed could not succeed.
    FrameClient client(fds[1]);
    ASSERT_TRUE(client.hello());
    auto opened = client.call("o", Method::PtyOpen,
                              Value{{"shell", shell}, {"cwd", dir_.path().string()}, {"cols", 80}, {"rows", 24}});
    ASSERT_TRUE(opened && opened->ok);
    // Kept for the kill at the end, where the negated pid addresses the shell's whole process
    // group.
    const pid_t shell_pid = (*opened->result)["pid"].get<pid_t>();

    auto reply = client.call("bye", Method::Shutdown, Value{{"ignored", true}});
    ASSERT_TRUE(reply && reply->ok);
    EXPECT_EQ(reply->result, Value::object());
    EXPECT_TRUE(client.wait_closed());
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Status 0 can only come from the shutdown path, since a plain return from serve::run leads to
    // status 3 and a signal fails WIFEXITED.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The shell was not signalled: it goes on until its terminal is gone.
    ::kill(-shell_pid, SIGKILL);
}

}  // namespace
}  // namespace zuq_ptyd::test
