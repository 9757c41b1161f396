// The life of a session after opening: output streaming and repair, retention without a client,
// detaching a dead writer, reaping and exit codes, and the request-side io operations.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/utf8.hpp"
#include "ptyd/daemon/session.hpp"
#include "ptyd/daemon/session/io.hpp"
#include "tests/ptyd/session_fixture.hpp"

namespace zuq_ptyd::test {
namespace {

using zuq::test::eventually;

class SessionTest : public SessionFixture {};

TEST_F(SessionTest, exit_status_becomes_the_pty_exit_code_and_the_session_leaves_the_table) {
    const std::string id = open(script("three.sh", "printf 'hello\\n'; exit 3"));
    EXPECT_NE(client_->read_output_until(id, "hello"), "");
    EXPECT_EQ(exit_code(id), 3);
    EXPECT_FALSE(in_table(id));
}

TEST_F(SessionTest, a_shell_killed_by_a_signal_exits_with_128_plus_the_signal) {
    const std::string id = open(script("killed.sh", "kill -9 $$"));
    EXPECT_EQ(exit_code(id), 137);
}

TEST_F(SessionTest, a_child_that_outlives_its_output_and_ignores_sigterm_is_killed) {
    // Closes its terminal (the output ends) and keeps running, deaf to SIGTERM.
    const std::string id = open(script("deaf.sh", "trap '' TERM\nexec </dev/null >/dev/null 2>&1\nwhile :; do sleep 1; done"));
    EXPECT_EQ(exit_code(id), 137);
    EXPECT_FALSE(in_table(id));
}

TEST_F(SessionTest, a_character_split_between_writes_arrives_whole) {
    const std::string id = open(script("split.sh", "printf 'a\\343\\201'; sleep 0.2; printf '\\202b\\n'; sleep 0.1"));
    const std::string out = client_->read_output_until(id, "b");
    EXPECT_NE(out.find("a\xE3\x81\x82" "b"), std::string::npos) << out;
    EXPECT_EQ(out.find(zuq::base::utf8::REPLACEMENT), std::string::npos);
}

TEST_F(SessionTest, an_invalid_byte_becomes_one_replacement_character) {
    const std::string id = open(script("ff.sh", "printf 'x\\377y\\n'"));
    const std::string out = client_->read_output_until(id, "y");
    EXPECT_NE(out.find("x\xEF\xBF\xBDy"), std::string::npos) << out;
}

TEST_F(SessionTest, output_without_a_client_is_retained_and_sent_to_nobody) {
    const std::string id = open(script("echo.sh", "stty -echo\nwhile read line; do echo \"got:$line\"; done"));
    auto parts = entry(id);
    ASSERT_TRUE(parts);
    {
        std::lock_guard lock(parts->writer->mutex);
        parts->writer->value.reset();
    }
    ASSERT_TRUE(session::io::place_input(*sessions_, id, "quiet"));
    ASSERT_TRUE(session::io::reply(*sessions_, id, "\r"));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(parts->backlog->mutex);
        return parts->backlog->value.data().find("got:quiet") != std::string_view::npos;
    }));
    // The reader forwards a chunk under the same backlog lock as it retains it: had it queued
    // anything, that is before the marker.
    EXPECT_EQ(frames_before_marker(), "");
}

TEST_F(SessionTest, a_dead_writer_is_detached_while_the_session_keeps_retaining) {
    // A client that never reads: the writer's send times out after 2 seconds and its thread ends.
    const std::string id = open(script("count.sh", "i=0\nwhile :; do i=$((i+1)); echo \"line $i\"; done"));
    auto parts = entry(id);
    ASSERT_TRUE(parts);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(parts->writer->mutex);
        return parts->writer->value == nullptr;
    }));
    EXPECT_FALSE(writer_->queue(wire::Close{}));
    EXPECT_TRUE(in_table(id));

    auto last_line = [&] {
        std::lock_guard lock(parts->backlog->mutex);
        const std::string_view data = parts->backlog->value.data();
        const auto at = data.rfind("line ", data.size() - 16);
        return at == std::string_view::npos ? 0L : std::strtol(data.data() + at + 5, nullptr, 10);
    };
    const long before = last_line();
    EXPECT_TRUE(eventually([&] { return last_line() > before + 100; }));
    std::lock_guard lock(parts->backlog->mutex);
    EXPECT_LE(parts->backlog->value.data().size(), BACKLOG_MAX);
}

// Whether the process has ended and waits to be reaped.
bool is_zombie(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close_paren = line.rfind(')');
    return close_paren != std::string::npos && close_paren + 2 < line.size() &&
           line[close_paren + 2] == 'Z';
}

TEST_F(SessionTest, close_racing_the_exit_poll_gives_exactly_one_outcome) {
    // Each case brings the session to one point of its end before the close runs. The exit poll
    // looks at the child only under the table lock, so a shell told to exit while the test holds
    // that lock ends without the poll seeing it.
    enum class Point { running, ended_unseen, exit_seen };
    struct Case {
        const char* what;
        const char* body;
        Point point;
        bool closed;
    };
    const Case cases[] = {
        {"closed while the shell runs", "read line", Point::running, true},
        {"closed after the shell ended, before the poll saw it", "read line; exit 0", Point::ended_unseen,
         true},
        {"closed after the poll saw the exit", "read line; exit 0", Point::exit_seen, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string id = open(script("quick.sh", c.body));
        auto parts = entry(id);
        ASSERT_TRUE(parts);
        const pid_t pid = parts->handle->pid();
        if (c.point == Point::exit_seen) {
            ASSERT_EQ(::write(parts->handle->fd(), "\n", 1), 1);
            ASSERT_TRUE(eventually([&] { return !in_table(id); }));
        }
        bool closed = false;
        {
            // What "pty_close" does: remove the entry under the table lock, then signal.
            std::lock_guard lock(sessions_->mutex);
            if (c.point == Point::ended_unseen) {
                ASSERT_EQ(::write(parts->handle->fd(), "\n", 1), 1);
                ASSERT_TRUE(eventually([&] { return is_zombie(pid); }));
            }
            auto it = sessions_->entries.find(id);
            if (it != sessions_->entries.end()) {
                std::lock_guard pty_lock(it->second.pty->mutex);
                EXPECT_TRUE(it->second.pty->value.kill());
                sessions_->entries.erase(it);
                closed = true;
            }
        }
        parts.reset();
        ASSERT_TRUE(eventually([&] { return readers_ended(); }));
        // The writer's queue is in order: a marker event after the reader ended comes after any
        // pty_exit the reader queued.
        int exit_events = 0;
        std::string seen;
        std::istringstream frames(frames_before_marker());
        for (std::string line; std::getline(frames, line);) {
            exit_events += line == "pty_exit" ? 1 : 0;
            seen += line + " ";
        }
        EXPECT_EQ(closed, c.closed);
        EXPECT_EQ(exit_events + (closed ? 1 : 0), 1) << "closed " << closed << ": " << seen;
    }
}

TEST_F(SessionTest, io_writes_all_bytes_and_reports_unknown_sessions) {
    const std::string id = open(script("echo.sh", "stty -echo\nwhile read line; do echo \"got:$line\"; done"));
    ASSERT_TRUE(session::io::place_input(*sessions_, id, ""));
    ASSERT_TRUE(session::io::place_input(*sessions_, id, "abc"));
    ASSERT_TRUE(session::io::reply(*sessions_, id, "\r"));
    EXPECT_NE(client_->read_output_until(id, "got:abc"), "");

    const auto missing = session::io::place_input(*sessions_, "s-unknown", "x");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is<session::SessionError::NotFound>());
    EXPECT_FALSE(session::io::reply(*sessions_, "s-unknown", ""));
    EXPECT_FALSE(session::io::handle(*sessions_, "s-unknown"));

    session::io::remove(*sessions_, "s-unknown");
    EXPECT_TRUE(in_table(id));
    session::io::remove(*sessions_, id);
    EXPECT_FALSE(in_table(id));
}

TEST_F(SessionTest, the_reader_thread_is_named_after_the_child) {
    const std::string id = open(script("wait.sh", "read line"));
    auto parts = entry(id);
    ASSERT_TRUE(parts);
    const std::string want = "ptyd-" + std::to_string(parts->handle->pid());
    EXPECT_TRUE(eventually([&] {
        for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name == want) return true;
        }
        return false;
    }));
}

TEST_F(SessionTest, the_alternate_screen_is_tracked_from_the_output) {
    const std::string id = open(script("alt.sh", "printf '\\033[?1049hfull screen\\n'; read line"));
    auto parts = entry(id);
    ASSERT_TRUE(parts);
    EXPECT_NE(client_->read_output_until(id, "full screen"), "");
    std::lock_guard lock(parts->backlog->mutex);
    EXPECT_TRUE(parts->backlog->value.alt_screen());
}

}  // namespace
}  // namespace zuq_ptyd::test
