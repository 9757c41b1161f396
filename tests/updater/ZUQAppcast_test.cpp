/*
 * Tests how a feed answers which minimum safe version applies to a given version, and when two
 * feeds are equal. The lookup goes through the entries in order, takes the first whose version or
 * short version has the same text, and falls back to the channel's minimum if that entry names
 * none or nothing matches. The cases share one constant feed.
 */
#include "updater/ZUQAppcast.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace zuq::updater {
namespace {

using std::nullopt;

// Version 140 appears twice on purpose: the first entry has no minimum and the later one has
// 1.3.9, so a lookup that went on searching would be caught.
const ZUQAppcast kFeed("1.0", {
                                  ZUQAppcastEntry("140", "1.4.0", nullopt),
                                  ZUQAppcastEntry("132", "1.3.2", "1.3.0"),
                                  ZUQAppcastEntry("131", nullopt, "1.2.5"),
                                  ZUQAppcastEntry("140", "1.4.0", "1.3.9"),
                                  ZUQAppcastEntry("caf\u00e9", nullopt, "2"),
                              });

struct Lookup {
    friend void PrintTo(const Lookup& c, std::ostream* os) { *os << '"' << c.version << '"'; }
    const char* version;
    // Optional because the lookup can also find no minimum at all.
    std::optional<std::string> minimum;
};

class MinimumForVersion : public testing::TestWithParam<Lookup> {};

TEST_P(MinimumForVersion, comes_from_the_first_matching_entry_else_the_channel) {
    EXPECT_EQ(kFeed.minimumSafeVersionFor(GetParam().version), GetParam().minimum)
        << GetParam().version;
}

INSTANTIATE_TEST_SUITE_P(
    Table, MinimumForVersion,
    testing::Values(Lookup{"132", "1.3.0"},    // by version, its own minimum
                    Lookup{"1.3.2", "1.3.0"},  // by short version
                    Lookup{"131", "1.2.5"},
                    // The first match has no minimum: the channel's, not the later entry's.
                    Lookup{"140", "1.0"}, Lookup{"1.4.0", "1.0"},
                    // No match, and no ordering rules in the match: the channel's.
                    Lookup{"9.9", "1.0"}, Lookup{"1.3.2.0", "1.0"}, Lookup{"0132", "1.0"},
                    Lookup{"", "1.0"},
                    // Canonically equivalent text matches.
                    Lookup{"cafe\u0301", "2"}));

TEST(MinimumForVersion, is_absent_when_nothing_names_one) {
    // The entry for 1 matches but has no minimum, and neither has the channel, so the result is
    // absent and not an empty string.
    ZUQAppcast feed(nullopt, {ZUQAppcastEntry("1", nullopt, nullopt)});
    EXPECT_EQ(feed.minimumSafeVersionFor("1"), nullopt);
    EXPECT_EQ(feed.minimumSafeVersionFor("2"), nullopt);
    EXPECT_EQ(ZUQAppcast(nullopt, {}).minimumSafeVersionFor("1"), nullopt);
}

TEST(Appcast, feeds_and_entries_are_equal_field_by_field_in_order) {
    ZUQAppcastEntry a("1", nullopt, nullopt);
    ZUQAppcastEntry b("1", "", nullopt);
    EXPECT_NE(a, b);  // absent differs from empty
    EXPECT_EQ(ZUQAppcast("m", {a, b}), ZUQAppcast("m", {a, b}));
    EXPECT_NE(ZUQAppcast("m", {a, b}), ZUQAppcast("m", {b, a}));
    // A repeated entry counts: duplicates are not folded together when feeds are compared.
    EXPECT_NE(ZUQAppcast("m", {a}), ZUQAppcast("m", {a, a}));
    EXPECT_NE(ZUQAppcast("m", {a}), ZUQAppcast(nullopt, {a}));
}

}  // namespace
}  // namespace zuq::updater
