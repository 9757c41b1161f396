// libZUQAIClient as a host sees it: the C host in client_host.c loads the library with dlopen and
// drives a real service, started on demand in a private folder of each test.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "platform/xpc/socket.hpp"
#include "tests/ai/ai_test_host.hpp"
#include "tests/ai/client_host.h"
#include "tests/ai/measure.hpp"
#include "tests/support/scoped_env.hpp"

namespace zuq::test {
namespace {

// Upper bound for each ordinary wait, not a delay: client_host_wait returns as soon as the request
// has completed, so a larger value costs time only in a test that fails.
constexpr int wait_seconds = 30;

// What the scripted service echoes before the request when the host gave neither page nor logs. It
// stops right after the last heading, so tests append the request itself: no_material + "r".
const std::string no_material =
    "資料(ページ本文):\n(読めませんでした)\n\n資料(ログ):\n(なし)\n\n依頼:\n";

// Mirrors the text the service builds from the host's answers, byte for byte, blank lines
// included. material("p", "l", "r") puts "p" under the first heading, "l" under the second and "r"
// last, with no line feed after it.
std::string material(const std::string& page, const std::string& logs, const std::string& request) {
    return "資料(ページ本文):\n" + page + "\n\n資料(ログ):\n" + logs + "\n\n依頼:\n" + request;
}

// Keeps NULL and "" apart in comparisons, which matters because a failed generation has a NULL
// text while a failed model request has an empty one. It also avoids building a std::string from a
// null pointer, which is undefined.
std::string or_null(const char* s) {
    return s == nullptr ? "(null)" : s;
}

// Returns what the shell command wrote to its standard output; error output is not captured. If
// popen fails the result is empty, which the comparisons in the calling test then report.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof(buffer), p)) > 0) {
            out.append(buffer, n);
        }
        ::pclose(p);
    }
    return out;
}

// One test's host and service. The service program is chosen by the fixture; whatever service
// runs in the test's folder at the end is stopped with it.
class ClientTest : public ::testing::Test {
  protected:
    // Derived fixtures pass another program here to run the same host against a different service.
    // `env` is set up in the constructor, before SetUp loads the library.
    explicit ClientTest(const char* service = ZUQ_AI_SERVICE_SCRIPTED_BIN) : env(service) {}

    // A fatal failure here makes gtest skip the test body, so no test calls into a library that
    // did not load. TearDown still runs.
    void SetUp() override { ASSERT_TRUE(client_host_load(ZUQ_AI_CLIENT_LIB)); }

    void TearDown() override {
        // Closing comes before client_host_finish() so that requests still pending fail with the
        // connection, and the boxes completed afterwards belong to a connection that is already
        // gone.
        client_host_disconnect();
        // Completes every box still held, so that none is left behind.
        client_host_finish();
        // The service outlives the connection, so it has to be looked up and recorded even after
        // the disconnect.
        forget_service();
    }

    // The process id of the service listening in this test's folder (or on `socket`), 0 when
    // none does.
    pid_t service_pid(const std::filesystem::path& socket = {}) {
        // Opens a link of its own to the socket instead of using the library's connection. That is
        // why the lookup also works before client_host_connect, after a disconnect and from
        // TearDown.
        auto link = xpc::connect_to(socket.empty() ? env.socket() : socket);
        if (!link) {
            return 0;
        }
        // The process id comes from the socket's peer, so tests can compare two lookups: an equal
        // id means the same service still runs, a different one that it was started again.
        auto peer = xpc::peer_of(link->get());
        return peer ? peer->pid : 0;
    }

    void forget_service() {
        if (pid_t pid = service_pid()) {
            env.remember(pid);
        }
    }

    // Runs a generation to its end and checks it completed exactly once, not during the call.
    struct Answer {
        std::string text;
        std::string error;
    };
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a function returning
    // void; after a timeout the failure is recorded and the test goes on. The completion count is
    // taken right after the first completion, so tests that look for a late second one count again
    // afterwards.
    Answer generate(const char* prompt, bool qwen = false) {
        const int n = client_host_generate(qwen, prompt);
        EXPECT_TRUE(client_host_wait(n, wait_seconds)) << prompt;
        EXPECT_EQ(client_host_completions(n), 1);
        return {or_null(client_host_text(n)), or_null(client_host_error(n))};
    }
    // Holds every model request to one rule: the error is NULL even when the request fails. A
    // failure shows only as an empty text, as the tests with no connection or no reachable service
    // expect.
    std::string model(int32_t op) {
        const int n = client_host_model(op);
        EXPECT_TRUE(client_host_wait(n, wait_seconds)) << op;
        EXPECT_EQ(client_host_completions(n), 1);
        EXPECT_EQ(client_host_error(n), nullptr);
        return or_null(client_host_text(n));
    }

    // Destroyed with the fixture object, which gtest does after TearDown, so the process ids
    // remembered there are still acted upon.
    ServiceEnvironment env;
};

// ---- The library itself

TEST_F(ClientTest, exports_exactly_the_five_functions_under_a_plain_soname) {
    // awk keeps the last field of each nm line, which is the symbol name, and sort makes the order
    // independent of the library's layout. The whole list is compared, so one additional exported
    // symbol fails the test just as a missing one does.
    const std::string symbols =
        run("nm -D --defined-only '" ZUQ_AI_CLIENT_LIB "' | awk '{print $NF}' | sort");
    EXPECT_EQ(symbols,
              "zuq_ai_connect\nzuq_ai_disconnect\nzuq_ai_generate\nzuq_ai_generate_qwen\n"
              "zuq_ai_model\n");
    // A program linked against the library records this soname, so a folder in it would tie that
    // program to one location.
    EXPECT_NE(run("readelf -d '" ZUQ_AI_CLIENT_LIB "'").find("Library soname: [libZUQAIClient.so]"),
              std::string::npos);
}

TEST_F(ClientTest, starts_the_service_that_lies_beside_the_library) {
    // The installed layout: the library and ZUQAIService in one folder, no setting.
    const auto folder = env.root() / "lib";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(ZUQ_AI_CLIENT_LIB, folder / "libZUQAIClient.so");
    std::filesystem::copy_file(ZUQ_AI_SERVICE_SCRIPTED_BIN, folder / "ZUQAIService");
    ::unsetenv("ZUQ_XPC_SERVICE_PATH");
    // Replaces the library that SetUp loaded. The copy must be loaded from its new folder, and
    // with ZUQ_XPC_SERVICE_PATH unset, because that setting would name the service and hide
    // whether the neighbouring program is found.
    ASSERT_TRUE(client_host_load((folder / "libZUQAIClient.so").c_str()));
    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(generate("snapshots:beside").text, "beside");
}

// ---- Without a connection

TEST_F(ClientTest, requests_without_a_connection_complete_during_the_call) {
    struct Case {
        const char* name;
        int n;
        const char* text;
        const char* error;
    };
    // The requests are made while this table is initialised, in the order written, and the loop
    // below only inspects them. Without a connection a generation gets a NULL text and
    // "not-connected", while a model request gets an empty text and no error.
    const Case cases[] = {
        {"generate", client_host_generate(false, "q"), nullptr, "not-connected"},
        {"generate_qwen", client_host_generate(true, "q"), nullptr, "not-connected"},
        {"status", client_host_model(0), "", nullptr},
        {"partial", client_host_model(4), "", nullptr},
        {"fetch", client_host_model(1), "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked without client_host_wait: these completions have to be there already when the
        // call returns.
        EXPECT_EQ(client_host_completions(c.n), 1);
        EXPECT_TRUE(client_host_completed_during_call(c.n));
        EXPECT_EQ(or_null(client_host_text(c.n)), or_null(c.text));
        EXPECT_EQ(or_null(client_host_error(c.n)), or_null(c.error));
    }
    EXPECT_TRUE(client_host_contexts_matched());
    client_host_disconnect();  // nothing to close: nothing happens
    EXPECT_EQ(client_host_completions(client_host_generate(false, "q")), 1);
}

TEST_F(ClientTest, null_prompt_or_completion_gets_no_call_at_all) {
    // The unconnected round must come first, because the connection made in the second one stays
    // open until the end of the test.
    for (bool connected : {false, true}) {
        SCOPED_TRACE(connected);
        if (connected) {
            ASSERT_TRUE(client_host_connect(true));
        }
        const int plain = client_host_generate(false, nullptr);
        const int qwen = client_host_generate(true, nullptr);
        client_host_generate_without_completion(false, "q");
        client_host_generate_without_completion(true, "q");
        client_host_model_without_completion(4);
        // A later request on the same connection is answered, and still nothing came for these.
        const int marker = client_host_model(4);
        ASSERT_TRUE(client_host_wait(marker, wait_seconds));
        EXPECT_EQ(client_host_completions(plain), 0);
        EXPECT_EQ(client_host_completions(qwen), 0);
    }
    client_host_disconnect();
    // Covers both rounds: no generation got as far as asking the host, and the op 4 requests used
    // as markers ask it nothing.
    EXPECT_EQ(std::string(client_host_questions()), "");
}

// ---- Connecting

TEST_F(ClientTest, connect_without_a_logs_function_fails_and_keeps_the_earlier_connection) {
    EXPECT_FALSE(client_host_connect(false));
    EXPECT_EQ(generate("q").error, "not-connected");

    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(generate("snapshots:one").text, "one");
    // Taken after a generation has finished, since the service is started on demand. The same id
    // at the end shows that the refused connect neither closed the connection nor restarted the
    // service.
    const pid_t first = service_pid();
    EXPECT_FALSE(client_host_connect(false));
    EXPECT_EQ(generate("snapshots:two").text, "two");
    EXPECT_EQ(service_pid(), first);
}

TEST_F(ClientTest, generation_asks_the_host_and_answers_once_on_another_thread) {
    client_host_script("first\nsecond", "the page", "the logs");
    ASSERT_TRUE(client_host_connect(true));
    // The scripted service produces the parts between the bars one after another, and only the
    // last is the answer: "a", "ab", then "abc". The host still sees a single completion.
    const int n = client_host_generate(false, "snapshots:a|ab|abc");
    ASSERT_TRUE(client_host_wait(n, wait_seconds));
    EXPECT_EQ(or_null(client_host_text(n)), "abc");
    EXPECT_EQ(client_host_error(n), nullptr);
    EXPECT_FALSE(client_host_completed_during_call(n));
    // The tab list holds two tabs, but only "first" is asked about, its page before its logs.
    EXPECT_EQ(std::string(client_host_questions()), "tabs\npage:first\nlogs:first");
    EXPECT_EQ(generate("request").text, material("the page", "the logs", "request"));
    // Op 4 returns the partial text, which after a finished generation is the whole answer of the
    // latest one. It therefore has to equal the text just received.
    EXPECT_EQ(model(4), material("the page", "the logs", "request"));
    EXPECT_TRUE(client_host_contexts_matched());
}

TEST_F(ClientTest, service_errors_reach_the_host_unchanged) {
    ASSERT_TRUE(client_host_connect(true));
    // The part after the bar is the error the service reports. The "x" before it does not reach
    // the host: a failed generation has a NULL text, not a partial one.
    const Answer failed = generate("fail:x|the stream broke");
    EXPECT_EQ(failed.text, "(null)");
    EXPECT_EQ(failed.error, "the stream broke");
    const Answer qwen = generate("q", true);
    EXPECT_EQ(qwen.text, "(null)");
    EXPECT_EQ(qwen.error, "qwen-not-installed");
}

TEST_F(ClientTest, invalid_utf8_in_the_prompt_is_sent_as_replacement_characters) {
    struct Case {
        const char* prompt;
        const char* sent;
    };
    // Some literals are split because a \x escape takes every hex digit that follows, so "\xFFb"
    // would be read as one escape. A sequence that starts correctly and breaks off becomes one
    // U+FFFD, as "\xE3\x81" does. Where the second byte already rules the sequence out, each byte
    // gets its own: two for "\xC0\xAF", three for the surrogate, four for the value above
    // U+10FFFF.
    const Case cases[] = {
        {"a\xFF"
         "b",
         "a\uFFFD"
         "b"},
        {"\xC3\xA9t\xC3\xA9", "\u00E9t\u00E9"},  // valid: unchanged
        {"x\xE3\x81", "x\uFFFD"},                // a character that breaks off
        {"\xE3\x81"
         "z",
         "\uFFFD"
         "z"},
        {"\xF0\x9F\x98"
         "!",
         "\uFFFD!"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},                      // overlong
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\x80\x80", "\uFFFD\uFFFD"},
    };
    ASSERT_TRUE(client_host_connect(true));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent);
        // No tab list is scripted in this test, so the echoed request follows the text for missing
        // material.
        EXPECT_EQ(generate(c.prompt).text, no_material + c.sent);
    }
}

// ---- The host's answers

TEST_F(ClientTest, tab_list_is_cut_at_line_feeds_that_stand_alone) {
    struct Case {
        const char* tabs;
        const char* questions;  // only the first tab is asked about
    };
    // Empty entries are dropped, so "\n\nb\n" yields the tab "b" and "\n\n\n" yields none. A line
    // feed directly after a carriage return does not cut: "a\r\nb" is one tab, and "a\r\r\nb\nc"
    // is cut only before "c". Spaces around a name are kept.
    const Case cases[] = {
        {"a\n\nb\n", "tabs\npage:a\nlogs:a"},
        {"\n\nb\n", "tabs\npage:b\nlogs:b"},
        {"\n\n\n", "tabs"},
        {"", "tabs"},
        {nullptr, "tabs"},
        {"a\r\nb", "tabs\npage:a\r\nb\nlogs:a\r\nb"},
        {"a\rb\nc", "tabs\npage:a\rb\nlogs:a\rb"},
        {"a\r\r\nb\nc", "tabs\npage:a\r\r\nb\nlogs:a\r\r\nb"},
        {"  spaced tab \nnext", "tabs\npage:  spaced tab \nlogs:  spaced tab "},
        {"\xE3\x82\xBF\xE3\x83\x96\n",
         "tabs\npage:\xE3\x82\xBF\xE3\x83\x96\nlogs:\xE3\x82\xBF\xE3\x83\x96"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(or_null(c.tabs));
        client_host_finish();  // forget the questions of the case before
        client_host_script(c.tabs, "p", "l");
        ASSERT_TRUE(client_host_connect(true));
        const Answer a = generate("r");
        EXPECT_EQ(std::string(client_host_questions()), c.questions);
        // Without a tab the page and logs questions are never put, so the scripted "p" and "l"
        // must not show up in the answer.
        const bool asked = std::string(c.questions) != "tabs";
        EXPECT_EQ(a.text, asked ? material("p", "l", "r") : no_material + "r");
    }
}

TEST_F(ClientTest, null_answers_become_the_services_fallbacks) {
    // A tab is given so that the page and logs questions are really asked and answered with NULL.
    // An empty tab list would lead to the same text without asking them.
    client_host_script("tab", nullptr, nullptr);
    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(generate("r").text, no_material + "r");
    // The new script applies to the open connection. An empty page gets the same fallback as a
    // NULL one, and invalid bytes in the host's answers are replaced just as in prompts.
    client_host_script("tab", "", "bad \xFF");
    EXPECT_EQ(generate("r").text, material("(読めませんでした)", "bad \uFFFD", "r"));
}

TEST_F(ClientTest, null_box_is_ignored) {
    client_host_complete_null_box_first(true);
    client_host_script("tab", "page", "logs");
    ASSERT_TRUE(client_host_connect(true));
    // The host gives its real answer after each NULL box, so the complete material shows that none
    // of the three questions was disturbed.
    EXPECT_EQ(generate("r").text, material("page", "logs", "r"));
}

TEST_F(ClientTest, host_may_answer_later_from_its_own_thread) {
    client_host_answer(nullptr, CLIENT_HOST_LATER);
    client_host_script("tab", "page", "logs");
    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(generate("r").text, material("page", "logs", "r"));
    // The request fails only after the host has been asked, which is why the questions below
    // appear twice.
    EXPECT_EQ(generate("s", true).error, "qwen-not-installed");
    EXPECT_EQ(std::string(client_host_questions()),
              "tabs\npage:tab\nlogs:tab\ntabs\npage:tab\nlogs:tab");
}

TEST_F(ClientTest, box_never_completed_holds_up_only_its_own_request) {
    client_host_script("tab", "page", "logs");
    client_host_answer("page", CLIENT_HOST_HOLD);
    ASSERT_TRUE(client_host_connect(true));
    const int waiting = client_host_generate(false, "snapshots:held");
    ASSERT_TRUE(client_host_wait_held(1, wait_seconds));

    // Affects only questions still to come; the box already held stays held. Later requests can
    // therefore finish while the first one waits.
    client_host_answer("page", CLIENT_HOST_AT_ONCE);
    EXPECT_EQ(generate("snapshots:other").text, "other");
    // rfind with position 0 can match only at the start, so this tests for a prefix: the status
    // text continues after "missing:".
    EXPECT_EQ(model(0).rfind("missing:", 0), 0u);
    EXPECT_EQ(client_host_completions(waiting), 0);

    client_host_release_held();
    ASSERT_TRUE(client_host_wait(waiting, wait_seconds));
    EXPECT_EQ(or_null(client_host_text(waiting)), "held");
    EXPECT_EQ(client_host_completions(waiting), 1);
}

TEST_F(ClientTest, many_requests_from_many_threads_each_complete_once) {
    client_host_answer(nullptr, CLIENT_HOST_LATER);
    client_host_script("tab", "page", "logs");
    ASSERT_TRUE(client_host_connect(true));
    constexpr int threads = 4;
    constexpr int each = 8;
    // Sized before the threads start, and each worker appends only to its own inner vector, so no
    // lock is needed. `t` is captured by value because the loop goes on changing it.
    std::vector<std::vector<int>> started(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t, &started] {
            for (int i = 0; i < each; ++i) {
                const std::string prompt =
                    "snapshots:" + std::to_string(t) + "-" + std::to_string(i);
                // Each round adds two numbers, the generation at an even index and the model
                // request right after it. The checks below rely on this: index k belongs to round
                // k / 2, and odd rounds used qwen. For round 3 the generation stands at index 6,
                // and 6 / 2 = 3 is odd.
                started[t].push_back(client_host_generate(i % 2 == 1, prompt.c_str()));
                started[t].push_back(client_host_model(4));
            }
        });
    }
    for (auto& w : workers) {
        w.join();
    }
    // On-device generations that run at the same time share the service's one stream (which a
    // local-model request also resets), so each answer is one of the texts asked for or empty,
    // not necessarily its own.
    std::set<std::string> asked{""};
    // Steps by two because only the even rounds are on-device generations whose text can come
    // back.
    for (int t = 0; t < threads; ++t) {
        for (int i = 0; i < each; i += 2) {
            asked.insert(std::to_string(t) + "-" + std::to_string(i));
        }
    }
    for (int t = 0; t < threads; ++t) {
        for (std::size_t k = 0; k < started[t].size(); k += 2) {
            const int n = started[t][k];
            ASSERT_TRUE(client_host_wait(n, wait_seconds));
            ASSERT_TRUE(client_host_wait(started[t][k + 1], wait_seconds));
            if ((k / 2) % 2 == 1) {
                EXPECT_EQ(or_null(client_host_error(n)), "qwen-not-installed");
            } else {
                EXPECT_TRUE(asked.contains(or_null(client_host_text(n))))
                    << or_null(client_host_text(n)) << " " << or_null(client_host_error(n));
            }
        }
    }
    // All requests have completed by now. Counting again after the disconnect shows that closing
    // does not complete a finished request a second time.
    client_host_disconnect();
    for (const auto& list : started) {
        for (int n : list) {
            EXPECT_EQ(client_host_completions(n), 1);
        }
    }
    EXPECT_TRUE(client_host_contexts_matched());
}

// ---- When the connection goes away

// Starts a generation that waits on a held tab-list box and returns its number.
int pending_generation() {
    // The order matters: the hold must be set before the request, and it may be lifted only once
    // the box is held, or the question might be answered at once. No other box may be held when
    // this is called, since an older one would end the wait too early. Callers release the box
    // themselves.
    client_host_answer("tabs", CLIENT_HOST_HOLD);
    const int n = client_host_generate(false, "snapshots:late");
    EXPECT_TRUE(client_host_wait_held(1, wait_seconds));
    client_host_answer("tabs", CLIENT_HOST_AT_ONCE);
    return n;
}

// Call this only after waiting for the request. The prefix "xpc: " is five characters long, so a
// size above 5 means that a message follows it.
void expect_connection_error(int n) {
    EXPECT_EQ(client_host_completions(n), 1);
    EXPECT_EQ(client_host_text(n), nullptr);
    const std::string error = or_null(client_host_error(n));
    EXPECT_EQ(error.rfind("xpc: ", 0), 0u) << error;
    EXPECT_GT(error.size(), 5u);
}

TEST_F(ClientTest, second_connect_fails_the_pending_requests_of_the_first) {
    ASSERT_TRUE(client_host_connect(true));
    const int pending = pending_generation();
    ASSERT_TRUE(client_host_connect(true));
    // The replaced connection's requests complete on its own thread, without connect waiting.
    ASSERT_TRUE(client_host_wait(pending, wait_seconds));
    expect_connection_error(pending);
    EXPECT_EQ(generate("snapshots:new").text, "new");
    // Completing the old box reaches no one and completes nothing a second time.
    client_host_release_held();
    // This generation runs to its end before the count is read again, which leaves time for a
    // stray completion from the old box to show.
    EXPECT_EQ(generate("snapshots:again").text, "again");
    EXPECT_EQ(client_host_completions(pending), 1);
}

TEST_F(ClientTest, disconnect_fails_the_pending_requests_and_later_ones_are_not_connected) {
    ASSERT_TRUE(client_host_connect(true));
    const int pending = pending_generation();
    client_host_disconnect();
    ASSERT_TRUE(client_host_wait(pending, wait_seconds));
    expect_connection_error(pending);
    EXPECT_EQ(generate("q").error, "not-connected");
    // Model requests have no error to carry "not-connected", so the closed connection shows as an
    // empty text.
    EXPECT_EQ(model(1), "");
    client_host_release_held();
    EXPECT_EQ(client_host_completions(pending), 1);
}

TEST_F(ClientTest, killed_service_fails_the_pending_request_and_the_next_one_starts_it_again) {
    ASSERT_TRUE(client_host_connect(true));
    const int pending = pending_generation();
    const pid_t first = service_pid();
    // Stops the test here when no service was found: 0 is not the id of a process to kill.
    ASSERT_GT(first, 0);
    kill_and_wait(first);
    ASSERT_TRUE(client_host_wait(pending, wait_seconds));
    expect_connection_error(pending);

    // No client_host_connect comes before this: the existing connection has to survive the loss of
    // the service and start a new one for the next request.
    const Answer back = generate("snapshots:back");
    EXPECT_EQ(back.text, "back") << back.error;
    const pid_t second = service_pid();
    EXPECT_GT(second, 0);
    EXPECT_NE(second, first);
    client_host_release_held();
    EXPECT_EQ(client_host_completions(pending), 1);
}

TEST_F(ClientTest, unreachable_service_fails_generations_with_xpc_and_model_requests_empty) {
    ::setenv("ZUQ_XPC_SERVICE_PATH", (env.root() / "no-such-service").c_str(), 1);
    // Connecting succeeds although the service program does not exist. The failure appears only
    // with the requests, as an "xpc: " error for the generation and an empty text for the model
    // requests.
    ASSERT_TRUE(client_host_connect(true));
    const int g = client_host_generate(false, "q");
    ASSERT_TRUE(client_host_wait(g, wait_seconds));
    expect_connection_error(g);
    EXPECT_EQ(model(0), "");
    EXPECT_EQ(model(4), "");
}

// ---- A host that waits for itself

// Runs `body` on a thread of its own and waits up to `limit` for it to return.
bool returns_within(std::chrono::seconds limit, std::function<void()> body) {
    // Shared with the detached thread, which may still run after this function has given up and
    // returned. For the same reason `body` must not hold references to the caller's locals; the
    // callers here capture by value or not at all.
    auto returned = std::make_shared<std::promise<void>>();
    auto future = returned->get_future();
    // Detached: a body that hangs for good must not hang the test with it.
    std::thread([body = std::move(body), returned] {
        body();
        returned->set_value();
    }).detach();
    return future.wait_for(limit) == std::future_status::ready;
}

TEST_F(ClientTest, disconnect_returns_while_a_question_waits_for_the_calling_thread) {
    client_host_script("tab", "page", "logs");
    client_host_answer("page", CLIENT_HOST_ON_MAIN);
    ASSERT_TRUE(client_host_connect(true));
    const int pending = client_host_generate(false, "snapshots:late");
    // Without this wait the disconnect could run before the page question is blocked, and the test
    // would pass without trying the case it is about.
    ASSERT_TRUE(client_host_wait_main(wait_seconds));
    // The main thread closes the connection while the page question waits for that thread.
    const bool returned =
        returns_within(std::chrono::seconds(10), [] { client_host_disconnect(); });
    // Runs before the result is asserted, so that the blocked question is freed even when the
    // disconnect did not return. Otherwise a failing test would leave it waiting into TearDown.
    client_host_run_main();  // now the question gets its answer; the box goes nowhere
    ASSERT_TRUE(returned) << "zuq_ai_disconnect waited for the host";
    ASSERT_TRUE(client_host_wait(pending, wait_seconds));
    expect_connection_error(pending);

    client_host_answer("page", CLIENT_HOST_AT_ONCE);
    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(generate("snapshots:next").text, "next");
    EXPECT_EQ(client_host_completions(pending), 1);
}

TEST_F(ClientTest, connect_and_disconnect_return_while_completions_wait_for_the_hosts_lock) {
    // Both ways of closing the connection are tried: replacing it with a new one and
    // disconnecting. Each round connects afresh and releases its box at the end, because
    // pending_generation needs a start without held boxes.
    for (const bool reconnect : {true, false}) {
        SCOPED_TRACE(reconnect);
        ASSERT_TRUE(client_host_connect(true));
        const int pending = pending_generation();
        // The host holds the lock that its completion functions take while it closes.
        if (!returns_within(std::chrono::seconds(10), [reconnect] {
                if (reconnect) {
                    client_host_connect_under_lock();
                } else {
                    client_host_disconnect_under_lock();
                }
            })) {
            std::fprintf(stderr,
                         "the library waited for a completion that needs the host's lock\n");
            // A gtest assertion would lead into TearDown, which calls the host and the library
            // again while the lock is still held. _Exit ends the process without running
            // destructors or exit handlers.
            std::_Exit(1);  // nothing can end that wait
        }
        ASSERT_TRUE(client_host_wait(pending, wait_seconds));
        expect_connection_error(pending);
        client_host_release_held();
        EXPECT_EQ(client_host_completions(pending), 1);
    }
}

// ---- Large material

TEST_F(ClientTest, page_text_of_100_mib_arrives_whole_while_another_request_waits) {
    // Lines of a log: a control character in each (six bytes in a message), multibyte text.
    std::string page;
    const std::string line = "ページ本文\t\x01 " + std::string(1000, 'x') + " \x07\n";
    // The loop stops at the first whole line that reaches 100 MiB, so the text exceeds that size
    // by less than one line. A line has 1021 bytes, so 102701 lines make 104857721 bytes, 121 more
    // than 100 MiB; the reserve covers this without a reallocation.
    page.reserve((100u << 20) + line.size());
    while (page.size() < (100u << 20)) {
        page += line;
    }
    client_host_script("tab", page.c_str(), "logs");
    ASSERT_TRUE(client_host_connect(true));
    client_host_answer("tabs", CLIENT_HOST_HOLD);
    const int waiting = client_host_generate(false, "snapshots:waiting");
    ASSERT_TRUE(client_host_wait_held(1, wait_seconds))
        << client_host_questions() << " " << or_null(client_host_error(waiting));
    client_host_answer("tabs", CLIENT_HOST_AT_ONCE);

    // For this prompt the service answers with a measurement of the material it received. It is
    // compared with measure() over the same text built here, so the 100 MiB need not travel back.
    const int large = client_host_generate(false, "measure");
    ASSERT_TRUE(client_host_wait(large, 300));
    EXPECT_EQ(or_null(client_host_error(large)), "(null)");
    EXPECT_EQ(or_null(client_host_text(large)), measure(material(page, "logs", "measure")));

    client_host_script("tab", "short", "logs");  // the waiting request reads the page now
    client_host_release_held();
    ASSERT_TRUE(client_host_wait(waiting, wait_seconds));
    EXPECT_EQ(or_null(client_host_text(waiting)), "waiting");
    EXPECT_EQ(client_host_completions(waiting), 1);
    EXPECT_EQ(client_host_completions(large), 1);
}

// ---- How the service is started and reached

// Everything readable on `fd` until its last writer has gone, or nothing when that takes longer
// than `limit`.
std::optional<std::string> read_to_end(int fd, std::chrono::seconds limit) {
    // `limit` covers the whole reading, not each wait: the time left is worked out anew in every
    // round, so a writer that sends a little now and then cannot extend it.
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        // The time left is tested first because poll treats a negative timeout as waiting without
        // end. When the last writer closes, poll reports the hang-up although only POLLIN was
        // asked for, and the read below then returns 0, which ends the loop.
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            return std::nullopt;
        }
        char buffer[4096];
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n <= 0) {
            return out;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

// Where the descriptors of process `pid` lead.
std::vector<std::string> descriptors_of(pid_t pid) {
    std::vector<std::string> targets;
    std::error_code ec;
    // With `ec`, a process that has gone gives an empty list instead of an exception. Likewise, a
    // descriptor closed between listing and reading its link adds an empty path.
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        targets.push_back(std::filesystem::read_symlink(entry.path(), ec).string());
    }
    return targets;
}

TEST_F(ClientTest, host_output_capture_ends_with_the_host_and_the_service_keeps_nothing_of_it) {
    // The service lives much longer than the wait below.
    ScopedEnv idle("ZUQ_XPC_IDLE_SECONDS", "120");
    // The path is handed to the host program, and further down no descriptor of the service may
    // lead to this file.
    const auto kept = env.root() / "kept-open-by-the-host";
    std::ofstream(kept) << "x";
    int out[2];
    // With O_CLOEXEC the original descriptors vanish at exec. The copies made by dup2 do not carry
    // the flag, so the host program holds the pipe only as its two outputs.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    base::Fd read_end(out[0]);
    const pid_t host = ::fork();
    if (host == 0) {
        // As `out=$(host 2>&1)`: both outputs on the pipe.
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::execl(ZUQ_AI_CAPTURE_HOST_BIN, ZUQ_AI_CAPTURE_HOST_BIN, ZUQ_AI_CLIENT_LIB, kept.c_str(),
                nullptr);
        ::_exit(127);
    }
    ::close(out[1]);
    // End of file comes only when every write end is closed, which is why the parent has closed
    // its own copy. A service that had inherited the pipe would keep it open for its 120 idle
    // seconds, well past the 30 allowed here. Reading comes before waitpid so that a full pipe
    // cannot block the host.
    const auto captured = read_to_end(read_end.get(), std::chrono::seconds(30));
    int status = 0;
    ::waitpid(host, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(captured) << "the capture did not end with the host";
    EXPECT_EQ(*captured, "captured\n");

    const pid_t service = service_pid();
    ASSERT_GT(service, 0) << "the service should still run";
    env.remember(service);
    const auto folder = env.socket().parent_path();
    const auto log = folder / "dev.zuq.ZUQAIService.log";
    // In descriptor order: input and output of the service lead to /dev/null and its error output
    // to the log beside the socket.
    std::vector<std::string> expected = {"/dev/null", "/dev/null", log.string()};
    std::vector<std::string> standard;
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code ec;
        standard.push_back(std::filesystem::read_symlink(
                               "/proc/" + std::to_string(service) + "/fd/" + std::to_string(fd), ec)
                               .string());
    }
    EXPECT_EQ(standard, expected);
    for (const auto& target : descriptors_of(service)) {
        EXPECT_NE(target, kept.string());
        // The link of a pipe descriptor reads "pipe:[number]", so this finds any pipe, not just
        // the one of the capture.
        EXPECT_EQ(target.find("pipe:"), std::string::npos) << target;
    }
    struct stat st {};
    ASSERT_EQ(::stat(log.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(log);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "[ai] pid=" + std::to_string(service) + " service=dev.zuq.ZUQAIService");
}

TEST_F(ClientTest, service_starts_when_the_hosts_error_output_has_no_reader) {
    int broken[2];
    ASSERT_EQ(::pipe2(broken, O_CLOEXEC), 0);
    ::close(broken[0]);
    // Keeps the real error output for restoring it later. The copy gets a number from 3 up, clear
    // of the standard descriptors, and is closed on exec, so a started service does not inherit
    // it.
    const int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    ASSERT_GE(saved, 0);
    ::dup2(broken[1], STDERR_FILENO);
    ::close(broken[1]);
    ASSERT_TRUE(client_host_connect(true));
    const Answer a = generate("snapshots:heard");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    EXPECT_EQ(a.text, "heard") << a.error;
}

TEST_F(ClientTest, relative_service_path_is_taken_from_the_hosts_working_folder) {
    const auto folder = env.root() / "bin";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(ZUQ_AI_SERVICE_SCRIPTED_BIN, folder / "service");
    const auto before = std::filesystem::current_path();
    // The working folder belongs to the whole process and is changed only around the connect. The
    // generation runs after the return to `before`, where "bin/service" would no longer lead to
    // the copy, so the path must have been resolved while connecting.
    std::filesystem::current_path(env.root());
    ScopedEnv relative("ZUQ_XPC_SERVICE_PATH", "bin/service");
    ASSERT_TRUE(client_host_connect(true));
    std::filesystem::current_path(before);
    EXPECT_EQ(generate("snapshots:relative").text, "relative");
}

TEST_F(ClientTest, service_is_reached_under_a_home_of_100_bytes) {
    std::string home = (env.root() / "h").string();
    // Pads the name to exactly 100 bytes. The root must be shorter than that, since the
    // subtraction is unsigned and would wrap around.
    home += std::string(100 - home.size(), 'o');
    ASSERT_EQ(home.size(), 100u);
    std::filesystem::create_directories(home);
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv long_home("HOME", home.c_str());
    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(generate("snapshots:far").text, "far");
    // The folder adds 36 bytes to the home and the socket's name with its slash another 26, 162 in
    // all. A Unix socket address on Linux has room for 108, so the plain path would not fit.
    const std::filesystem::path folder = home + "/Library/Application Support/ZUQ/xpc";
    const pid_t service = service_pid(folder / "dev.zuq.ZUQAIService.sock");
    EXPECT_GT(service, 0);
    // This socket is not the one TearDown looks at, so the service has to be recorded here to be
    // stopped with the test.
    env.remember(service);
    struct stat st {};
    // lstat does not follow a symbolic link, so the mode checked is that of the entry itself: open
    // to its owner only.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// ---- The production service

class ProductionServiceTest : public ClientTest {
  protected:
    ProductionServiceTest() : ClientTest(ZUQ_AI_SERVICE_BIN) {}
};

TEST_F(ProductionServiceTest, answers_as_a_service_without_models) {
    client_host_script("tab", "page", "logs");
    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(generate("q").error, "model-unavailable");
    // The missing model is noticed before the host is asked anything. The qwen request below does
    // ask first and fails afterwards, so it accounts for all the questions listed.
    EXPECT_EQ(std::string(client_host_questions()), "");
    EXPECT_EQ(generate("q", true).error, "qwen-not-installed");
    EXPECT_EQ(std::string(client_host_questions()), "tabs\npage:tab\nlogs:tab");
    EXPECT_EQ(model(4), "");
    EXPECT_EQ(model(0).rfind("missing:", 0), 0u);
}

// ---- A scripted peer for replies the real service never sends

class ScriptedPeerTest : public ClientTest {
  protected:
    // This service answers a model request with the name of the selector it received, which makes
    // the choice made by the library visible to the test.
    ScriptedPeerTest() : ClientTest(ZUQ_AI_CLIENT_TEST_SERVICE_BIN) {}
};

TEST_F(ScriptedPeerTest, each_op_code_sends_its_selector) {
    struct Case {
        int32_t op;
        const char* reply;
    };
    // Only 1 to 4 have a selector of their own. Every other value here, negative ones and both
    // ends of the range included, is sent as a status request and not refused.
    const Case cases[] = {
        {1, "modelFetch:"},          {2, "modelStop:"},
        {3, "modelErase:"},          {4, "partial:"},
        {0, "modelStatus:"},         {-1, "modelStatus:"},
        {5, "modelStatus:"},         {7, "modelStatus:"},
        {INT32_MIN, "modelStatus:"}, {INT32_MAX, "modelStatus:"},
    };
    ASSERT_TRUE(client_host_connect(true));
    for (const Case& c : cases) {
        EXPECT_EQ(model(c.op), c.reply) << c.op;
    }
}

TEST_F(ScriptedPeerTest, text_wins_over_an_error_and_neither_is_empty) {
    ASSERT_TRUE(client_host_connect(true));
    for (bool qwen : {false, true}) {
        SCOPED_TRACE(qwen);
        const Answer both = generate("both:the text|an error", qwen);
        EXPECT_EQ(both.text, "the text");
        EXPECT_EQ(both.error, "(null)");
        const Answer neither = generate("neither", qwen);
        EXPECT_EQ(neither.text, "(null)");
        EXPECT_EQ(neither.error, "empty");
        // An empty text still counts as a text and wins over the error. Only when the reply
        // carries neither does the library supply the error "empty".
        const Answer empty_text = generate("both:|an error", qwen);
        EXPECT_EQ(empty_text.text, "");
        EXPECT_EQ(empty_text.error, "(null)");
    }
}

TEST_F(ScriptedPeerTest, object_that_throws_instead_of_replying_still_answers_once) {
    ASSERT_TRUE(client_host_connect(true));
    // The peer's object throws, so no regular reply comes. The request must still complete once,
    // with an error naming the selector "generate:reply:"; the colon after it belongs to the
    // message. The generation that follows shows that the connection remains usable.
    const Answer thrown = generate("throw");
    EXPECT_EQ(thrown.text, "(null)");
    EXPECT_EQ(thrown.error,
              "xpc: message over the connection to service dev.zuq.ZUQAIService could not be sent: "
              "reply to generate:reply:: the object failed");
    EXPECT_EQ(generate("after").text, "after");
}

TEST_F(ScriptedPeerTest, service_with_another_interface_is_unavailable) {
    ::setenv("ZUQ_TEST_SERVICE_INTERFACE", "Other", 1);
    ASSERT_TRUE(client_host_connect(true));
    // The first request goes out before anything is known about the service.
    EXPECT_EQ(model(0), "modelStatus:");
    // The reply to the first request has told the library which interface the service has. From
    // then on requests are refused inside the call, so the completions are checked without
    // waiting: "xpc-unavailable" for a generation, an empty text for a model request.
    const int g = client_host_generate(false, "q");
    EXPECT_EQ(client_host_completions(g), 1);
    EXPECT_TRUE(client_host_completed_during_call(g));
    EXPECT_EQ(or_null(client_host_error(g)), "xpc-unavailable");
    const int m = client_host_model(0);
    EXPECT_EQ(client_host_completions(m), 1);
    EXPECT_TRUE(client_host_completed_during_call(m));
    EXPECT_EQ(or_null(client_host_text(m)), "");
}

}  // namespace
}  // namespace zuq::test
