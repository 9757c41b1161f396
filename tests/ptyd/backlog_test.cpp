/*
 * Tests Backlog, which keeps roughly the last BACKLOG_MAX bytes of terminal output, a short tail
 * and whether the alternate screen is on. Single tests pin down sequences split between pushes and
 * the exact place of a trim. ModelBacklog then applies the same rules in a slow and simple way;
 * both get the same random chunks and must agree after each push. The last test bounds the memory
 * that a full backlog allocates. A change to the trim or tail rules has to be made in the model as
 * well.
 */
#include "ptyd/daemon/backlog.hpp"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <string_view>

namespace zuq_ptyd {
namespace {

// The backlog as the design states it: one string, trimmed by erasing its front on every push.
struct ModelBacklog {
    std::string data, tail;
    bool alt_screen = false;

    // Moves `pos` forward past UTF-8 continuation bytes (10xxxxxx), so that a cut there starts on
    // a whole character; it returns the size of `s` if nothing else follows.
    static std::size_t boundary(std::string_view s, std::size_t pos) {
        while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
        return pos;
    }

    void push(std::string_view chunk) {
        // The old tail in front completes a sequence split between pushes, such as "\x1b[?10" and
        // then "49h". The longest sequence has 8 bytes, so an unfinished one has at most 7 and
        // fits in the tail.
        const std::string text = tail + std::string(chunk);
        static constexpr std::array<std::string_view, 3> enter = {"\x1b[?1049h", "\x1b[?1047h", "\x1b[?47h"};
        static constexpr std::array<std::string_view, 3> leave = {"\x1b[?1049l", "\x1b[?1047l", "\x1b[?47l"};
        auto last = [&](const auto& seqs) {
            std::ptrdiff_t best = -1;
            for (auto s : seqs) {
                auto p = text.rfind(s);
                if (p != std::string::npos) best = std::max(best, static_cast<std::ptrdiff_t>(p));
            }
            return best;
        };
        const auto e = last(enter), l = last(leave);
        // The later sequence wins: with "ab\x1b[?47h" in the tail and "\x1b[?47l" in the chunk, e
        // is 2 and l is 8, so the main screen is on. With neither found, the state stays as it
        // was.
        if (e >= 0 && l >= 0) alt_screen = e > l;
        else if (e >= 0) alt_screen = true;
        else if (l >= 0) alt_screen = false;

        tail = text.size() <= 8 ? text : text.substr(boundary(text, text.size() - 8));
        data.append(chunk);
        if (data.size() > BACKLOG_MAX) {
            std::size_t cut = boundary(data, data.size() - BACKLOG_MAX);
            const auto nl = data.find('\n', cut);
            // A line break fewer than TRIM_LINE_WINDOW bytes past the cut moves the cut just
            // behind it, so the text starts with a whole line. Otherwise the first line stays cut
            // short.
            if (nl != std::string::npos && nl - cut < TRIM_LINE_WINDOW) cut = nl + 1;
            data.erase(0, cut);
        }
    }
};

TEST(Backlog, starts_empty_on_the_main_screen) {
    Backlog b;
    EXPECT_TRUE(b.data().empty());
    EXPECT_TRUE(b.tail().empty());
    EXPECT_FALSE(b.alt_screen());
}

struct AltCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> chunks;
    bool initially;
    bool expected;
    friend void PrintTo(const AltCase& c, std::ostream* os) { *os << c.name; }
};

class AltScreen : public ::testing::TestWithParam<AltCase> {};

TEST_P(AltScreen, follows_the_last_sequence_seen) {
    const AltCase& c = GetParam();
    Backlog b;
    if (c.initially) b.push("\x1b[?1049h");
    ASSERT_EQ(b.alt_screen(), c.initially);
    // In unfinished_sequence the nine digits push the enter sequence out of the tail, and a
    // sequence without its final letter then changes nothing.
    for (const auto& chunk : c.chunks) b.push(chunk);
    EXPECT_EQ(b.alt_screen(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, AltScreen,
    ::testing::Values(
        AltCase{"split_enter", {"ls\x1b[?10", "49h"}, false, true},
        AltCase{"split_after_esc", {"x\x1b", "[?47h more"}, false, true},
        AltCase{"split_leave_one_byte_left", {"\x1b[?1047", "l"}, true, false},
        AltCase{"enter_then_leave", {"\x1b[?1049h vim \x1b[?1049l"}, false, false},
        AltCase{"leave_then_enter", {"\x1b[?1049l top \x1b[?1049h"}, false, true},
        AltCase{"plain_text_keeps_on", {"hello\n", "world\n"}, true, true},
        AltCase{"plain_text_keeps_off", {"hello\n"}, false, false},
        AltCase{"other_private_mode", {"\x1b[?25l\x1b[?1048h"}, true, true},
        AltCase{"unfinished_sequence", {"\x1b[?1049h", "123456789", "\x1b[?1049"}, false, true},
        AltCase{"enter_in_tail_leave_in_chunk", {"ab\x1b[?47h", "\x1b[?47l"}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Backlog, tail_keeps_whole_characters_of_the_last_eight_bytes) {
    const std::string a3 = "\xE3\x81\x82";
    Backlog b;
    b.push("a");
    EXPECT_EQ(b.tail(), "a");
    b.push(a3 + a3 + a3);  // ten bytes: the eighth from the end is inside the first character
    // The cut at 10 - 8 = 2 moves on to 4, the start of the second character, which leaves six
    // bytes.
    EXPECT_EQ(b.tail(), a3 + a3);
    b.push("xyz");
    EXPECT_EQ(b.tail(), a3 + "xyz");
    b.push("0123456789");
    EXPECT_EQ(b.tail(), "23456789");
}

TEST(Backlog, exactly_the_limit_is_not_trimmed) {
    Backlog b;
    b.push(std::string(BACKLOG_MAX, 'a'));
    EXPECT_EQ(b.data().size(), BACKLOG_MAX);
}

TEST(Backlog, trim_moves_past_a_line_break_near_the_cut) {
    // 1,048,577 bytes: the cut is at 1, the line break at 11.
    std::string text(BACKLOG_MAX + 1, 'a');
    // The break is 10 bytes past the cut, so the cut moves to 12 and 1,048,577 - 12 bytes remain.
    text[11] = '\n';
    Backlog b;
    b.push(text);
    EXPECT_EQ(b.data().size(), 1'048'565u);
    EXPECT_EQ(b.data(), std::string_view(text).substr(12));
}

TEST(Backlog, trim_without_a_near_line_break_keeps_the_last_mebibyte) {
    std::string text(BACKLOG_MAX + 100, 'a');
    // The cut is at 100, so the distance is exactly TRIM_LINE_WINDOW, and only smaller distances
    // count.
    text[100 + TRIM_LINE_WINDOW] = '\n';  // just outside the window
    Backlog b;
    b.push(text);
    EXPECT_EQ(b.data().size(), BACKLOG_MAX);
    EXPECT_EQ(b.data(), std::string_view(text).substr(100));
}

TEST(Backlog, trim_never_splits_a_character) {
    // The cut lands on the second byte of a three-byte character.
    std::string text = "a\xE3\x81\x82" + std::string(BACKLOG_MAX - 2, 'b');
    Backlog b;
    b.push(text);
    // The text has BACKLOG_MAX + 2 bytes; the cut at 2 moves on to 4, past the rest of the
    // character.
    EXPECT_EQ(b.data().size(), BACKLOG_MAX - 2);
    EXPECT_EQ(b.data().front(), 'b');
}

// Random chunks of text, line breaks, multi-byte characters and alternate-screen sequences.
std::string random_chunk(std::mt19937_64& rng) {
    // Atoms are appended whole, so no chunk ends inside a character. The last one starts a
    // sequence that no other atom completes.
    static constexpr std::array<std::string_view, 12> atoms = {
        "a", "hello world", "\n", "\r\n", "\xC3\xA9", "\xE3\x81\x82", "\xF0\x9F\x98\x80",
        "\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?1047l", "\x1b[?10"};
    std::string chunk;
    const std::size_t target = std::uniform_int_distribution<std::size_t>(1, 24 * 1024)(rng);
    std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
    std::uniform_int_distribution<int> line(0, 400);
    // The last append may carry the chunk past `target`.
    while (chunk.size() < target) {
        // Long stretches without line breaks now and then, so that the window sometimes misses.
        if (line(rng) == 0) chunk.append(std::uniform_int_distribution<std::size_t>(1, 9000)(rng), 'x');
        chunk.append(atoms[pick(rng)]);
    }
    return chunk;
}

class BacklogVersusModel : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BacklogVersusModel, retains_exactly_what_the_model_retains) {
    // A fixed seed for each parameter makes a failure repeatable.
    std::mt19937_64 rng(0x5eed + GetParam());
    Backlog backlog(GetParam());
    ModelBacklog model;
    std::size_t pushed = 0;
    // Five times the limit, so most of the bytes arrive after trimming has begun.
    while (pushed < 5 * BACKLOG_MAX) {
        const std::string chunk = random_chunk(rng);
        pushed += chunk.size();
        backlog.push(chunk);
        model.push(chunk);
        ASSERT_EQ(backlog.alt_screen(), model.alt_screen) << "after " << pushed << " bytes";
        ASSERT_EQ(backlog.tail(), model.tail) << "after " << pushed << " bytes";
        ASSERT_EQ(backlog.data().size(), model.data.size()) << "after " << pushed << " bytes";
        // Comparing inside ASSERT_TRUE keeps a mismatch from printing both texts, about a mebibyte
        // each.
        ASSERT_TRUE(backlog.data() == model.data) << "after " << pushed << " bytes";
    }
}

// 0 moves the retained text on every trim; the default leaves a little over a quarter mebibyte.
INSTANTIATE_TEST_SUITE_P(Room, BacklogVersusModel,
                         ::testing::Values(std::size_t{0}, std::size_t{4096}, Backlog::ROOM));

TEST(Backlog, a_full_backlog_holds_little_more_than_a_mebibyte) {
    // Reads of a flooding session: 16 KiB each, and now and then a short one.
    std::mt19937_64 rng(7);
    Backlog b;
    std::size_t most = 0;
    for (std::size_t pushed = 0; pushed < 8 * BACKLOG_MAX;) {
        const std::size_t n = rng() % 8 == 0 ? 1 + rng() % 4096 : 16384;
        b.push(std::string(n, 'x') + "\n");
        pushed += n + 1;
        // Sampled after each push, so growth at any point of the run counts, not just the final
        // size.
        most = std::max(most, b.capacity());
    }
    // A trim drops at most TRIM_LINE_WINDOW bytes more than the excess: the break lies at most
    // TRIM_LINE_WINDOW - 1 past the cut and goes too. The text is ASCII, so no character shifts
    // the cut.
    EXPECT_GE(b.data().size(), BACKLOG_MAX - TRIM_LINE_WINDOW);
    // Three tenths of 1,048,576 is 314,572 bytes, which has to cover the default room of a little
    // over a quarter mebibyte.
    EXPECT_LE(most, BACKLOG_MAX + BACKLOG_MAX * 3 / 10) << "bytes allocated for one full backlog";
}

}  // namespace
}  // namespace zuq_ptyd
