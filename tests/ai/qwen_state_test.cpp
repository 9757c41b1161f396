/*
 * Pins the text form of the model's state and the equality of its values. A state is made by a
 * named factory and turned into a string by wire(), which also takes the free disk space; failure
 * kinds convert to text and back. The expected strings are written out in full, so a change in
 * format shows up here.
 */
#include "ai/service/qwen_state.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace zuq::ai {
namespace {

using Failure = QwenState::Failure;

struct WireCase {
    QwenState state;
    // Passed in each case, but it appears in the string for missing alone.
    std::int64_t freeBytes;
    std::string wire;
};

TEST(QwenState, renders_the_status_wire_string) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through floating point
    // would print a final 2.
    const WireCase cases[] = {
        {QwenState::downloading(0, 3061129077), 7, "downloading:0:3061129077"},
        {QwenState::downloading(3061129077, 3061129077), 0, "downloading:3061129077:3061129077"},
        {QwenState::failed(Failure::network), 5, "failed:network"},
        {QwenState::failed(Failure::disk), 5, "failed:disk"},
        {QwenState::failed(Failure::verify), 123456789, "failed:verify"},
        {QwenState::missing(), 0, "missing:0"},
        {QwenState::missing(), 9007199254740993, "missing:9007199254740993"},
        {QwenState::ready(), 42, "ready"},
    };
    for (const WireCase& c : cases) {
        EXPECT_EQ(c.state.wire(c.freeBytes), c.wire);
    }
}

TEST(QwenState, failure_is_made_only_from_its_exact_text) {
    EXPECT_EQ(QwenState::failure("network"), Failure::network);
    EXPECT_EQ(QwenState::failure("disk"), Failure::disk);
    EXPECT_EQ(QwenState::failure("verify"), Failure::verify);
    // Wrong case, stray spaces, the wire prefix and a cut-off word are each refused with nullopt.
    for (const char* text : {"Disk", "DISK", "", "disk ", " disk", "failed:disk", "verif"}) {
        EXPECT_EQ(QwenState::failure(text), std::nullopt) << text;
    }
    for (Failure kind : {Failure::network, Failure::disk, Failure::verify}) {
        EXPECT_EQ(QwenState::failure(QwenState::text(kind)), kind);
    }
}

TEST(QwenState, equal_only_with_the_same_case_and_values) {
    EXPECT_EQ(QwenState::missing(), QwenState::missing());
    EXPECT_EQ(QwenState::ready(), QwenState::ready());
    EXPECT_EQ(QwenState::downloading(1, 2), QwenState::downloading(1, 2));
    EXPECT_NE(QwenState::downloading(1, 2), QwenState::downloading(1, 3));
    EXPECT_NE(QwenState::downloading(1, 2), QwenState::downloading(2, 2));
    EXPECT_NE(QwenState::failed(Failure::network), QwenState::failed(Failure::disk));
    EXPECT_NE(QwenState::missing(), QwenState::ready());
    // Zero counts do not make a download equal to a state without values.
    EXPECT_NE(QwenState::downloading(0, 0), QwenState::missing());
}

TEST(QwenState, failures_hash_as_distinct_values) {
    const std::unordered_set<Failure> kinds{Failure::network, Failure::disk, Failure::verify,
                                            Failure::disk};
    // Four entries go in, with disk twice, so three remain.
    EXPECT_EQ(kinds.size(), 3u);
}

}  // namespace
}  // namespace zuq::ai
