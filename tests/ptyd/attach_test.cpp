// Visibility of sessions and their take-over by a later connection, with the retained output
// replayed first.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>

#include <atomic>
#include <charconv>
#include <thread>

#include "ptyd/daemon/session/attach.hpp"
#include "ptyd/daemon/session/list.hpp"
#include "tests/ptyd/serve_fixture.hpp"
#include "tests/support/signal_masks.hpp"

namespace zuq_ptyd::test {
namespace {

using zuq::test::eventually;
using zuq::test::FrameClient;

TEST(Visibility, follows_opened_then_owner_rules) {
    struct Case {
        const char* what;
        std::optional<std::string> owner;
        std::set<std::string> owners;
        bool opened_here;
        bool visible;
    };
    const Case cases[] = {
        {"opened here, no owners named", std::nullopt, {}, true, true},
        {"opened here, other owner", "x", {"y"}, true, true},
        {"unowned, some owner named", std::nullopt, {"y"}, false, true},
        {"unowned, no owner named", std::nullopt, {}, false, false},
        {"owner named", "w", {"a", "w"}, false, true},
        {"owner not named", "w", {"a", "W"}, false, false},
        {"owned, no owner named", "w", {}, false, false},
    };
    for (const auto& c : cases) {
        session::Entry entry;
        entry.owner = c.owner;
        std::set<zuq_proto::PtySessionId> opened;
        if (c.opened_here) {
            opened.insert("s-1");
        }
        EXPECT_EQ(session::list::is_visible("s-1", entry, c.owners, opened), c.visible) << c.what;
    }
}

class AttachTest : public ServeFixture {
protected:
    // Reads pty_output events of `id` until `bytes` bytes have arrived; the event sizes.
    std::vector<std::size_t> read_pieces(FrameClient& client, const std::string& id, std::size_t bytes,
                                         std::string* text = nullptr) {
        std::vector<std::size_t> pieces;
        std::size_t total = 0;
        while (total < bytes) {
            auto event = client.next_event();
            if (!event) {
                ADD_FAILURE() << "only " << total << " of " << bytes << " bytes arrived";
                break;
            }
            if (event->event != "pty_output" || event->data["session"] != id) {
                continue;
            }
            const auto& data = event->data["data"].get_ref<const std::string&>();
            pieces.push_back(data.size());
            total += data.size();
            if (text) {
                *text += data;
            }
        }
        return pieces;
    }

    // The first client opens a session of `shell` under owner "w", reads `bytes` of its output and
    // leaves; the session's id.
    std::string opened_and_left(const std::string& shell, std::size_t bytes, int rows = 24) {
        FrameClient& first = connect();
        EXPECT_TRUE(first.hello({"w"}));
        const std::string id = open(first, shell, "w", 80, rows);
        read_pieces(first, id, bytes);
        first.close();
        EXPECT_TRUE(eventually([&] { return !attached(id); }));
        return id;
    }
};

TEST_F(AttachTest, a_full_backlog_is_replayed_in_32_pieces_of_32768_bytes_and_only_once) {
    const std::size_t total = BACKLOG_MAX + 1000;
    const std::string id = opened_and_left(
        script("fill.sh", "head -c " + std::to_string(total) + " /dev/zero | tr '\\0' x\nexec sleep 600"),
        total);
    ASSERT_EQ(retained(id), BACKLOG_MAX);

    FrameClient& second = connect();
    ASSERT_TRUE(second.hello({"w"}));
    auto listed = second.call("l", zuq_proto::Method::PtyList);
    ASSERT_TRUE(listed && listed->ok);
    ASSERT_EQ((*listed->result)["sessions"].size(), 1u);
    EXPECT_EQ(read_pieces(second, id, BACKLOG_MAX), std::vector<std::size_t>(32, 32768));

    auto again = second.call("l2", zuq_proto::Method::PtyList);
    ASSERT_TRUE(again && again->ok);
    // A second replay would be queued right after that reply, so before the reply to the next
    // request; the session itself prints nothing more.
    auto marker = second.call("m", zuq_proto::Method::TabsList);
    ASSERT_TRUE(marker);
    EXPECT_FALSE(second.read(std::chrono::milliseconds(0))) << "replayed twice";
}

TEST_F(AttachTest, replay_pieces_never_split_a_character) {
    // "あ" (three bytes) starts at offset 0x7FFF of the retained text.
    const std::string id = opened_and_left(
        script("straddle.sh", "head -c 32767 /dev/zero | tr '\\0' a\nprintf '\\343\\201\\202tail'\nexec sleep 600"),
        0x7FFF + 7);

    FrameClient& second = connect();
    ASSERT_TRUE(second.hello({"w"}));
    ASSERT_TRUE(second.call("l", zuq_proto::Method::PtyList));
    std::string text;
    EXPECT_EQ(read_pieces(second, id, 0x7FFF + 7, &text), (std::vector<std::size_t>{0x8002, 4}));
    EXPECT_EQ(text.substr(0x7FFF), "\xE3\x81\x82tail");
}

// Line numbers "L<n>" in `text` after its first line break must follow each other without a gap
// or a repeat; returns the first fault, or "".
std::string check_consecutive(const std::string& text, long& last) {
    std::size_t pos = text.find('\n');
    last = -1;
    while (pos != std::string::npos) {
        const std::size_t next = text.find('\n', pos + 1);
        if (next == std::string::npos) {
            break;  // the last line may be cut short
        }
        std::string_view line(text.data() + pos + 1, next - pos - 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        long n = 0;
        if (line.size() < 2 || line[0] != 'L' ||
            std::from_chars(line.data() + 1, line.data() + line.size(), n).ec != std::errc{}) {
            return "bad line: " + std::string(line);
        }
        if (last >= 0 && n != last + 1) {
            return "after L" + std::to_string(last) + " came L" + std::to_string(n);
        }
        last = n;
        pos = next;
    }
    return "";
}

TEST_F(AttachTest, output_during_take_overs_is_neither_lost_nor_doubled) {
    FrameClient& a = connect();
    FrameClient& b = connect();
    ASSERT_TRUE(a.hello({"w"}));
    ASSERT_TRUE(b.hello({"w"}));
    const std::string id = open(a, script("count.sh", "i=0\nwhile :; do i=$((i+1)); echo \"L$i\"; done"), "w");

    // Each take-over starts a segment: the list reply, then the replay, then live output. Within
    // a segment the lines must run on without a gap or a repeat.
    FrameClient* clients[] = {&a, &b};
    long high_water = -1;
    for (int round = 0; round < 8; ++round) {
        FrameClient& taker = *clients[(round + 1) % 2];
        FrameClient& other = *clients[round % 2];
        // The previous owner goes on reading what was queued for it before the take-over: a
        // client that stops reading loses its connection after 2 seconds.
        std::atomic<bool> stop{false};
        std::thread drain([&] {
            while (!stop) {
                other.next_event(std::chrono::milliseconds(20));
            }
        });
        struct Join {
            std::atomic<bool>& stop;
            std::thread& thread;
            ~Join() {
                stop = true;
                thread.join();
            }
        } join{stop, drain};

        auto listed = taker.call('l' + std::to_string(round), zuq_proto::Method::PtyList);
        ASSERT_TRUE(listed && listed->ok) << "round " << round;
        // Output that reached this client before its list reply is from its previous turn.
        taker.drop_events();
        // Read until the segment runs past everything the previous segment saw.
        std::string segment;
        long last = -1;
        while (last <= high_water + 100) {
            const std::size_t before = segment.size();
            read_pieces(taker, id, 1, &segment);
            ASSERT_GT(segment.size(), before) << "round " << round;
            const std::string fault = check_consecutive(segment, last);
            ASSERT_EQ(fault, "") << "round " << round;
        }
        high_water = last;
    }
}

TEST_F(AttachTest, a_full_screen_program_is_nudged_to_redraw_unless_it_has_one_row) {
    // A full-screen program that holds SIGWINCH blocked: a nudge leaves the signal pending.
    const std::string shell = script(
        "full.sh", std::string("printf 'ALT\\033[?1049h'\nZUQ_PROBE_HOLD=1 exec ") + ZUQ_PTY_PROBE);
    const std::size_t said = std::string("ALT\033[?1049hheld\r\n").size();
    const std::string tall = opened_and_left(shell, said, 24);
    const std::string flat = opened_and_left(shell, said, 1);
    auto tall_parts = entry(tall);
    auto flat_parts = entry(flat);
    ASSERT_TRUE(tall_parts && flat_parts);

    FrameClient& second = connect();
    ASSERT_TRUE(second.hello({"w"}));
    ASSERT_TRUE(second.call("l", zuq_proto::Method::PtyList));
    // The take-over, nudges included, is done before the connection reads its next request.
    ASSERT_TRUE(second.call("m", zuq_proto::Method::TabsList));

    EXPECT_TRUE(zuq::test::is_pending(tall_parts->handle->pid(), SIGWINCH)) << "the tall session was not nudged";
    EXPECT_FALSE(zuq::test::is_pending(flat_parts->handle->pid(), SIGWINCH)) << "the one-row session was nudged";
    // The nudge ends on the stored size.
    EXPECT_EQ(tall_parts->rows, 24);
    winsize size{};
    ASSERT_EQ(::ioctl(tall_parts->handle->fd(), TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_row, 24);
    EXPECT_EQ(size.ws_col, 80);
}

}  // namespace
}  // namespace zuq_ptyd::test
