/*
 * Checks UTF-8 repair, validation, decoding, encoding, boundary search and white space trimming.
 * Tables of named cases fix the exact results, and a slow decoder written here from bit patterns
 * serves as an independent judge over a large set of generated strings. Repair is tested both in
 * one call and in steps, where the count of held-back bytes returned by one call decides what is
 * passed in front of the next piece. The last tests push megabytes through the same functions.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zuq::base::utf8 {
namespace {

constexpr std::string_view R = REPLACEMENT;

struct RepairCase {
    const char* name;
    std::string input;
    std::string output;
    // How many bytes at the end of input are left out of output because they could still begin a
    // valid character.
    std::size_t carry;
    friend void PrintTo(const RepairCase& c, std::ostream* os) { *os << c.name; }
};

// Needed because R is a string_view, which cannot be joined to literals by writing them side by
// side.
std::string cat(std::initializer_list<std::string_view> parts) {
    std::string s;
    for (auto p : parts)
        s.append(p);
    return s;
}

class RepairTable : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairTable, replaces_each_maximal_subpart_once) {
    const RepairCase& c = GetParam();
    // Starts non-empty to show that repair appends to out and leaves earlier text alone.
    std::string out = "prefix:";
    const std::size_t carry = repair(c.input, out);
    EXPECT_EQ(out, "prefix:" + c.output);
    EXPECT_EQ(carry, c.carry);
}

// A maximal subpart is the longest run that could still begin a valid character, and it yields one
// replacement. In unicode_example F1 80 80, E1 80 and C2 give one each. E0 80 gives two, since E0
// needs a second byte from A0 up, and for the same reason it is not carried at the end of input.
// Literals are split before letters such as a and b because a hex escape would otherwise swallow
// them as further digits.
INSTANTIATE_TEST_SUITE_P(
    Sequences, RepairTable,
    ::testing::Values(
        RepairCase{"empty", "", "", 0},
        RepairCase{"ascii", "hello\r\n\x1b[0m", "hello\r\n\x1b[0m", 0},
        RepairCase{"all_lengths", "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80",
                   "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80", 0},
        RepairCase{"lone_ff",
                   "a\xFF"
                   "b",
                   cat({"a", R, "b"}), 0},
        RepairCase{"lone_ff_at_end", "a\xFF", cat({"a", R}), 0},
        RepairCase{"stray_continuations", "\x80\xBF", cat({R, R}), 0},
        RepairCase{"overlong_c0", "\xC0\xAF", cat({R, R}), 0},
        RepairCase{"overlong_e0", "\xE0\x80\xAF", cat({R, R, R}), 0},
        RepairCase{"surrogate_ed", "\xED\xA0\x80", cat({R, R, R}), 0},
        RepairCase{"above_max_f4", "\xF4\x90\x80\x80", cat({R, R, R, R}), 0},
        RepairCase{"f5_never_leads", "\xF5\x80", cat({R, R}), 0},
        RepairCase{"truncated_three_then_ascii",
                   "\xE3\x81"
                   "a",
                   cat({R, "a"}), 0},
        RepairCase{"truncated_four_then_ascii",
                   "\xF0\x9F\x98"
                   "a",
                   cat({R, "a"}), 0},
        RepairCase{"truncated_then_lead", "\xE3\x81\xE3\x81\x82", cat({R, "\xE3\x81\x82"}), 0},
        RepairCase{"unicode_example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   cat({"a", R, R, R, "b", R, "c", R, R, "d"}), 0},
        RepairCase{"carry_one", "ab\xE3", "ab", 1}, RepairCase{"carry_two", "ab\xE3\x81", "ab", 2},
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
        // Keeps just the last carry bytes. Fed one byte at a time, E3 81 82 leaves E3 pending,
        // then E3 81, and the third call writes the whole character and carries 0.
        pending.erase(0, pending.size() - carry);
    }
    // Bytes still pending here are dropped, so the result matches a single call only when the
    // input does not end inside a character.
    return out;
}

TEST(Repair, split_characters_come_out_whole_whatever_the_split) {
    // Holds characters of each length from one to four bytes, a bad byte and a truncated
    // character. The final b makes that truncation certain, so nothing is left to carry at the
    // end.
    const std::string text =
        "a\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80z\xFF\xE3\x81"
        "b";
    std::string whole;
    EXPECT_EQ(repair(text, whole), 0u);
    // The last step equals the text size, which is the single-call case again.
    for (std::size_t step = 1; step <= text.size(); ++step) {
        EXPECT_EQ(repair_in_steps(text, step), whole) << "step " << step;
    }
}

TEST(NextBoundary, skips_continuation_bytes_only) {
    const std::string_view text =
        "a\xE3\x81\x82"
        "b";
    EXPECT_EQ(next_boundary(text, 0), 0u);
    EXPECT_EQ(next_boundary(text, 1), 1u);
    // Index 2 is inside the three-byte character at 1 to 3, so the answer moves on to 4. Index 1
    // is its lead byte and stays.
    EXPECT_EQ(next_boundary(text, 2), 4u);
    EXPECT_EQ(next_boundary(text, 3), 4u);
    EXPECT_EQ(next_boundary(text, 5), 5u);
    // When continuation bytes run to the end, the size of the text is the boundary.
    EXPECT_EQ(next_boundary("\xE3\x81\x82", 1), 3u);
}

// ---- Every entry point against a decoder written from the definition by bit patterns.

// The well-formed character at the front of `s`: its length and value, or length 0.
struct Reference {
    std::size_t length;
    char32_t code_point;
};

// Expects a non-empty string, since the first byte is read before any size check. reference_valid
// tests for that, and boundary_strings makes no empty string.
Reference reference_decode(std::string_view s) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
    // break the comparisons below.
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    std::size_t length;
    char32_t cp;
    char32_t least;  // the smallest value that needs this many bytes
    if (b(0) < 0x80)
        return {1, b(0)};
    // The leading one bits give the length, and the remaining low bits are the top of the value.
    // Leads such as C0 or F5 pass here and are rejected later by value.
    if ((b(0) & 0xE0) == 0xC0) {
        length = 2, cp = b(0) & 0x1Fu, least = 0x80;
    } else if ((b(0) & 0xF0) == 0xE0) {
        length = 3, cp = b(0) & 0x0Fu, least = 0x800;
    } else if ((b(0) & 0xF8) == 0xF0) {
        length = 4, cp = b(0) & 0x07u, least = 0x10000;
    } else {
        return {0, 0};
    }
    // Must come before the loop, which reads up to index length - 1.
    if (s.size() < length)
        return {0, 0};
    for (std::size_t i = 1; i < length; ++i) {
        if ((b(i) & 0xC0) != 0x80)
            return {0, 0};
        // Each continuation byte adds six bits: E3 81 82 starts at 3, becomes 0xC1 and ends as
        // 0x3042.
        cp = (cp << 6) | (b(i) & 0x3Fu);
    }
    // Rejects what the bit patterns alone let through: C0 AF gives 0x2F, below the least value
    // 0x80 for two bytes; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, above
    // the maximum.
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return {0, 0};
    return {length, cp};
}

bool reference_valid(std::string_view s) {
    while (!s.empty()) {
        const Reference r = reference_decode(s);
        if (r.length == 0)
            return false;
        // The length is at least 1 here, so the loop ends.
        s.remove_prefix(r.length);
    }
    return true;
}

// Every string of one to four bytes drawn from the bytes where the rules change.
std::vector<std::string> boundary_strings() {
    // Neighbours on both sides of each rule: 7F and 80 end ASCII, 9F and A0 split the second bytes
    // allowed after E0 and ED, 8F and 90 those after F0 and F4.
    static constexpr unsigned char edges[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                              0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                              0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
    std::vector<std::string> out;
    std::vector<std::string> level = {""};
    // Each pass extends every string of the previous length by each of the 25 edges, giving 25 +
    // 625 + 15625 + 390625 = 406900 strings.
    for (int length = 1; length <= 4; ++length) {
        std::vector<std::string> next;
        for (const std::string& prefix : level) {
            for (unsigned char e : edges) {
                next.push_back(prefix + static_cast<char>(e));
            }
        }
        // Copied into out before next is moved into level, where it supplies the prefixes for the
        // following length.
        out.insert(out.end(), next.begin(), next.end());
        level = std::move(next);
    }
    return out;
}

TEST(Definition, every_entry_point_agrees_with_the_reference_decoder) {
    for (const std::string& s : boundary_strings()) {
        const auto* p = reinterpret_cast<const unsigned char*>(s.data());
        const Reference r = reference_decode(s);
        const Decoded d = decode(s);
        // A length of 0 means no well-formed character at the front, for sequence_length as for
        // the reference.
        ASSERT_EQ(sequence_length(p, s.size()), r.length) << testing::PrintToString(s);
        ASSERT_EQ(d.valid, r.length != 0) << testing::PrintToString(s);
        if (d.valid) {
            ASSERT_EQ(d.length, r.length) << testing::PrintToString(s);
            ASSERT_EQ(d.code_point, r.code_point) << testing::PrintToString(s);
        } else {
            // Even a bad front must advance by one byte or more, or a caller stepping through text
            // with decode would loop forever.
            ASSERT_GE(d.length, 1u);
        }
        const bool valid = reference_valid(s);
        ASSERT_EQ(is_valid(s), valid) << testing::PrintToString(s);
        const std::string fixed = repaired(s);
        ASSERT_TRUE(reference_valid(fixed)) << testing::PrintToString(s);
        // Repair must change a string exactly when it is invalid, so valid text comes back byte
        // for byte.
        ASSERT_EQ(fixed == s, valid) << testing::PrintToString(s);
    }
}

// The ASCII stretches are skipped a word at a time: a bad byte or a split character must be seen
// at every offset into a word and at the very end.
TEST(Definition, bad_bytes_are_found_at_every_offset_of_an_ascii_stretch) {
    // Insertion at 20 puts the bad byte at the very end; the offsets before it span two 8-byte
    // words and part of a third.
    for (std::size_t at = 0; at <= 20; ++at) {
        std::string bad(20, 'x');
        bad.insert(at, "\xFF");
        EXPECT_FALSE(is_valid(bad)) << at;
        std::string expected(20, 'x');
        expected.insert(at, REPLACEMENT);
        EXPECT_EQ(repaired(bad), expected) << at;

        std::string cut = std::string(at, 'y') + "\xE3\x81";
        std::string out;
        // The two entry points differ on a cut-off end: repair holds the two bytes back for more
        // input, while repaired has no next call and replaces them.
        EXPECT_EQ(repair(cut, out), 2u) << at;
        EXPECT_EQ(out, std::string(at, 'y')) << at;
        EXPECT_EQ(repaired(cut), std::string(at, 'y') + std::string(R)) << at;
    }
}

struct DecodeCase {
    const char* name;
    std::string bytes;
    // For an invalid front this is the number of bytes to step over, and code_point is not
    // compared.
    std::size_t length;
    bool valid;
    char32_t code_point;
    friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, reads_one_character_or_steps_over_its_maximal_subpart) {
    const DecodeCase& c = GetParam();
    const Decoded d = decode(c.bytes);
    EXPECT_EQ(d.length, c.length);
    EXPECT_EQ(d.valid, c.valid);
    if (c.valid) {
        EXPECT_EQ(d.code_point, c.code_point);
    }
}

// The stepped length shows where a sequence went wrong: E0 9F fails at its second byte and steps
// over 1, while E3 81 followed by a fails at its third and steps over 2. The nul row uses the
// counted constructor because a string built from a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Characters, DecodeTable,
    ::testing::Values(DecodeCase{"ascii_then_more", "ab", 1, true, U'a'},
                      DecodeCase{"nul", std::string(1, '\0'), 1, true, 0},
                      DecodeCase{"two_bytes", "\xC3\xA9z", 2, true, 0xE9},
                      DecodeCase{"three_bytes", "\xE3\x81\x82", 3, true, 0x3042},
                      DecodeCase{"four_bytes", "\xF0\x9F\x98\x80", 4, true, 0x1F600},
                      DecodeCase{"largest", "\xF4\x8F\xBF\xBF", 4, true, 0x10FFFF},
                      DecodeCase{"stray_continuation", "\x80\x80", 1, false, 0},
                      DecodeCase{"overlong_lead", "\xC1\xBF", 1, false, 0},
                      DecodeCase{"bad_second_of_three", "\xE0\x9F\x80", 1, false, 0},
                      DecodeCase{"bad_third_of_three",
                                 "\xE3\x81"
                                 "a",
                                 2, false, 0},
                      DecodeCase{"cut_off_three", "\xE3\x81", 2, false, 0},
                      DecodeCase{"bad_fourth_of_four",
                                 "\xF0\x9F\x98"
                                 "a",
                                 3, false, 0},
                      DecodeCase{"surrogate", "\xED\xA0\x80", 1, false, 0},
                      DecodeCase{"above_max", "\xF4\x90\x80\x80", 1, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Encode, round_trips_the_boundary_values_of_every_length) {
    // Pairs the last value of one length with the first of the next, as 0x7F with 0x80, and adds
    // the values on either side of the surrogates, which have no encoding.
    const struct {
        char32_t cp;
        std::size_t length;
    } cases[] = {{0, 1},      {0x7F, 1},   {0x80, 2},   {0x7FF, 2},   {0x800, 3},   {0xD7FF, 3},
                 {0xE000, 3}, {0xFFFD, 3}, {0xFFFF, 3}, {0x10000, 4}, {0x10FFFF, 4}};
    for (const auto& c : cases) {
        const std::string bytes = encode(c.cp);
        ASSERT_EQ(bytes.size(), c.length) << std::hex << static_cast<std::uint32_t>(c.cp);
        const Decoded d = decode(bytes);
        EXPECT_TRUE(d.valid);
        EXPECT_EQ(d.code_point, c.cp);
        std::string appended = "x";
        append(appended, c.cp);
        EXPECT_EQ(appended, "x" + bytes);
    }
    // Ties R to the code point it stands for, U+FFFD.
    EXPECT_EQ(encode(0xFFFD), R);
}

struct TrimCase {
    const char* name;
    std::string text;
    std::string trimmed;
    friend void PrintTo(const TrimCase& c, std::ostream* os) { *os << c.name; }
};

class TrimTable : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTable, removes_white_space_from_both_ends_only) {
    EXPECT_EQ(trim_white_space(GetParam().text), GetParam().trimmed);
}

// Trimming goes by whole decoded characters, not bytes. C0 A0 has the bits of a space but is
// malformed, so it stays, and a bad byte also protects the spaces on its inner side: the FF rows
// lose only their outermost spaces. Zero width space and byte order mark are not white space in
// Unicode either.
INSTANTIATE_TEST_SUITE_P(
    Texts, TrimTable,
    ::testing::Values(TrimCase{"empty", "", ""}, TrimCase{"nothing_to_trim", "beta", "beta"},
                      TrimCase{"ascii_controls", "\t\n\v\f\r beta \r\n", "beta"},
                      TrimCase{"inner_space_kept", " a b ", "a b"},
                      TrimCase{"only_space", " \xC2\xA0\xE3\x80\x80", ""},
                      TrimCase{"next_line",
                               "\xC2\x85"
                               "a"
                               "\xC2\x85",
                               "a"},
                      TrimCase{"no_break_space",
                               "\xC2\xA0"
                               "a"
                               "\xC2\xA0",
                               "a"},
                      TrimCase{"ogham_space",
                               "\xE1\x9A\x80"
                               "a",
                               "a"},
                      TrimCase{"en_quad_to_hair_space",
                               "\xE2\x80\x80\xE2\x80\x8A"
                               "a",
                               "a"},
                      TrimCase{"line_and_paragraph_separators", "a\xE2\x80\xA8\xE2\x80\xA9", "a"},
                      TrimCase{"narrow_and_math_spaces",
                               "\xE2\x80\xAF\xE2\x81\x9F"
                               "a",
                               "a"},
                      TrimCase{"ideographic_space", "a\xE3\x80\x80", "a"},
                      TrimCase{"zero_width_space_is_not_white",
                               "\xE2\x80\x8B"
                               "a",
                               "\xE2\x80\x8B"
                               "a"},
                      TrimCase{"byte_order_mark_is_not_white", "a\xEF\xBB\xBF", "a\xEF\xBB\xBF"},
                      TrimCase{"overlong_space_is_not_space",
                               "\xC0\xA0"
                               "a\xC0\xA0",
                               "\xC0\xA0"
                               "a\xC0\xA0"},
                      TrimCase{"bad_bytes_stop_the_trimming", " \xFF a \xFF ", "\xFF a \xFF"},
                      TrimCase{"stray_continuations_at_the_end", "a \x80\x80\x80\x80",
                               "a \x80\x80\x80\x80"},
                      TrimCase{"cut_off_space_at_the_end", "a \xE3\x80", "a \xE3\x80"}),
    [](const auto& info) { return std::string(info.param.name); });

// Megabytes in one call: the work is linear and needs no stack, whatever the mix.
TEST(Repair, huge_inputs_of_every_kind_come_out_whole) {
    const std::size_t size = 16u << 20;
    std::string cut_pairs;
    cut_pairs.reserve(size);
    while (cut_pairs.size() < size)
        cut_pairs += "\xE3\x81";
    const std::string fixed = repaired(cut_pairs);
    // Each pair is cut off by the next lead byte or by the end, so each becomes one replacement:
    // 8388608 pairs of two bytes grow to three bytes apiece.
    EXPECT_EQ(fixed.size(), cut_pairs.size() / 2 * R.size());
    EXPECT_TRUE(is_valid(fixed));

    std::string kana;
    kana.reserve(size);
    // Appends whole characters, so the text may run slightly past size but is not cut inside one.
    while (kana.size() < size)
        kana += "\xE3\x81\x82";
    EXPECT_TRUE(is_valid(kana));
    EXPECT_EQ(repaired(kana), kana);
}

}  // namespace
}  // namespace zuq::base::utf8
