/*
 * Checks the repair of a byte stream into valid UTF-8 and the search for the next character
 * boundary. repair appends to its output and returns how many bytes at the end of the input are an
 * unfinished character; the caller must put those in front of its next input. A table fixes the
 * result for single calls, and a stepwise helper then shows that cutting the stream anywhere gives
 * the same text as one call.
 */
#include "ptyd/daemon/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zuq_ptyd::utf8 {
namespace {

constexpr std::string_view R = REPLACEMENT;

// output is what repair must append, and carry the number of trailing input bytes it must hold
// back instead of replacing.
struct RepairCase {
    const char* name;
    std::string input;
    std::string output;
    std::size_t carry;
    // GoogleTest finds this by argument lookup and prints the name instead of the raw, partly
    // invalid bytes.
    friend void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }
};

std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts) s.append(p);
    return s;
}

class RepairTable : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairTable, replaces_each_maximal_subpart_once) {
    const RepairCase& c = GetParam();
    // Text already present shows that repair appends and does not clear its output.
    std::string out = "prefix:";
    const std::size_t carry = repair(c.input, out);
    EXPECT_EQ(out, "prefix:" + c.output);
    EXPECT_EQ(carry, c.carry);
}

// A cut-off sequence that could still have become valid yields one replacement: E3 81 before "a"
// gives one. E0 80 can never become valid, since E0 needs A0 to BF next, so each byte is replaced
// alone. At the end of the input E3 81 is carried as 2 bytes, while E0 80 carries nothing.
// Literals such as "\xFF" "b" are split because a hex escape would otherwise swallow the following
// b.
INSTANTIATE_TEST_SUITE_P(
    Sequences, RepairTable,
    ::testing::Values(
        RepairCase{"empty", "", "", 0},
        RepairCase{"ascii", "hello\r\n\x1b[0m", "hello\r\n\x1b[0m", 0},
        RepairCase{"all_lengths", "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80", "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80", 0},
        RepairCase{"lone_ff", "a\xFF" "b", cat({"a", R, "b"}), 0},
        RepairCase{"lone_ff_at_end", "a\xFF", cat({"a", R}), 0},
        RepairCase{"stray_continuations", "\x80\xBF", cat({R, R}), 0},
        RepairCase{"overlong_c0", "\xC0\xAF", cat({R, R}), 0},
        RepairCase{"overlong_e0", "\xE0\x80\xAF", cat({R, R, R}), 0},
        RepairCase{"surrogate_ed", "\xED\xA0\x80", cat({R, R, R}), 0},
        RepairCase{"above_max_f4", "\xF4\x90\x80\x80", cat({R, R, R, R}), 0},
        RepairCase{"f5_never_leads", "\xF5\x80", cat({R, R}), 0},
        RepairCase{"truncated_three_then_ascii", "\xE3\x81" "a", cat({R, "a"}), 0},
        RepairCase{"truncated_four_then_ascii", "\xF0\x9F\x98" "a", cat({R, "a"}), 0},
        RepairCase{"truncated_then_lead", "\xE3\x81\xE3\x81\x82", cat({R, "\xE3\x81\x82"}), 0},
        RepairCase{"unicode_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   cat({"a", R, R, R, "b", R, "c", R, R, "d"}), 0},
        RepairCase{"carry_one", "ab\xE3", "ab", 1},
        RepairCase{"carry_two", "ab\xE3\x81", "ab", 2},
        RepairCase{"carry_three", "\xF0\x9F\x98", "", 3},
        RepairCase{"carry_after_repair", "\xFF\xC3", std::string(R), 1},
        RepairCase{"no_carry_for_bad_second", "a\xE0\x80", cat({"a", R, R}), 0},
        RepairCase{"no_carry_for_surrogate_start", "a\xED\xA0", cat({"a", R, R}), 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The reader passes the carried bytes again in front of the next read.
std::string repair_in_steps(std::string_view bytes, std::size_t step) {
    std::string out, pending;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
        pending.append(bytes.substr(at, step));
        const std::size_t carry = repair(pending, out);
        // Keeps just the last carry bytes, as the rest is already in out. With a step of 2,
        // "a\xC3" writes "a" and keeps C3, which the next step's A9 completes.
        pending.erase(0, pending.size() - carry);
    }
    // Bytes still pending here are dropped, so the input must not end inside a character.
    return out;
}

TEST(Repair, split_characters_come_out_whole_whatever_the_split) {
    const std::string text = "a\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80z\xFF\xE3\x81" "b";
    std::string whole;
    EXPECT_EQ(repair(text, whole), 0u);
    for (std::size_t step = 1; step <= text.size(); ++step) {
        EXPECT_EQ(repair_in_steps(text, step), whole) << "step " << step;
    }
}

// The bytes are a at 0, a three-byte character at 1 to 3 and b at 4. A position inside the
// character moves on to 4, one already on a boundary stays, and the size itself, 5, is accepted.
TEST(NextBoundary, skips_continuation_bytes_only) {
    const std::string_view text = "a\xE3\x81\x82" "b";
    EXPECT_EQ(next_boundary(text, 0), 0u);
    EXPECT_EQ(next_boundary(text, 1), 1u);
    EXPECT_EQ(next_boundary(text, 2), 4u);
    EXPECT_EQ(next_boundary(text, 3), 4u);
    EXPECT_EQ(next_boundary(text, 5), 5u);
    EXPECT_EQ(next_boundary("\xE3\x81\x82", 1), 3u);
}

}  // namespace
}  // namespace zuq_ptyd::utf8
