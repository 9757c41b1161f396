/*
 * Checks the updater's error type: the message built for each case, equality between errors, and
 * use as a standard exception. An error is one case of a variant together with its values, and
 * both the text and the comparison depend on that pair. The messages are compared in full, so a
 * change of wording has to be made here too.
 */
#include "updater/ZUQUpdaterError.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <variant>

namespace zuq::updater {
namespace {

struct Description {
    friend void PrintTo(const Description& c, std::ostream* os) { *os << c.name; }
    const char* name;
    ZUQUpdaterError error;
    std::string text;
};

class ErrorDescription : public testing::TestWithParam<Description> {};

// what() must give the same text as errorDescription(), so code that knows only std::exception
// reports the same message.
TEST_P(ErrorDescription, puts_the_values_into_the_fixed_text) {
    EXPECT_EQ(GetParam().error.errorDescription(), GetParam().text);
    EXPECT_EQ(std::string(GetParam().error.what()), GetParam().text);
}

// For a team mismatch the expected team is passed first, but the text names the actual one first.
// An absent actual team is described as unsigned, while an empty one leaves a gap, seen as two
// blanks in a row.
INSTANTIATE_TEST_SUITE_P(
    Table, ErrorDescription,
    testing::Values(
        Description{"insecure", ZUQUpdaterError::insecureFeedURL("http://a.example/feed"),
                    "appcast は HTTPS だけで取得します: http://a.example/feed"},
        Description{"invalid", ZUQUpdaterError::invalidFeedURL("https:///feed"),
                    "appcast の URL が不正です: https:///feed"},
        Description{"invalid_empty", ZUQUpdaterError::invalidFeedURL(""),
                    "appcast の URL が不正です: "},
        Description{"team", ZUQUpdaterError::teamIdentifierMismatch("ZUQTEAM", "OTHER"),
                    "配布元が違います: OTHER (期待 ZUQTEAM)"},
        Description{"team_unsigned", ZUQUpdaterError::teamIdentifierMismatch("ZUQTEAM", {}),
                    "配布元が違います: 署名なし (期待 ZUQTEAM)"},
        Description{"team_empty_actual", ZUQUpdaterError::teamIdentifierMismatch("ZUQTEAM", ""),
                    "配布元が違います:  (期待 ZUQTEAM)"},
        Description{"below", ZUQUpdaterError::versionBelowMinimumSafe("1.2", "1.2.0"),
                    "1.2 は minimumSafeVersion 1.2.0 未満のため適用しません"},
        Description{"appcast", ZUQUpdaterError::appcastUnavailable("HTTP 404"),
                    "更新を確認できません: HTTP 404"},
        Description{"missing_key", ZUQUpdaterError::missingPublicEDKey(),
                    "ZUQPublicEDKey がありません"},
        Description{"invalid_key", ZUQUpdaterError::invalidPublicEDKey(),
                    "ZUQPublicEDKey が EdDSA の公開鍵ではありません"}),
    [](const auto& info) { return std::string(info.param.name); });

// The case is compared as well as its values, and an absent team differs from an empty one.
TEST(UpdaterError, equal_only_for_the_same_case_with_equal_values) {
    EXPECT_EQ(ZUQUpdaterError::missingPublicEDKey(), ZUQUpdaterError::missingPublicEDKey());
    EXPECT_NE(ZUQUpdaterError::missingPublicEDKey(), ZUQUpdaterError::invalidPublicEDKey());
    EXPECT_EQ(ZUQUpdaterError::appcastUnavailable("a"), ZUQUpdaterError::appcastUnavailable("a"));
    EXPECT_NE(ZUQUpdaterError::appcastUnavailable("a"), ZUQUpdaterError::appcastUnavailable("b"));
    // The same text in two cases is still two errors.
    EXPECT_NE(ZUQUpdaterError::insecureFeedURL("x"), ZUQUpdaterError::invalidFeedURL("x"));
    EXPECT_EQ(ZUQUpdaterError::teamIdentifierMismatch("T", {}),
              ZUQUpdaterError::teamIdentifierMismatch("T", {}));
    EXPECT_NE(ZUQUpdaterError::teamIdentifierMismatch("T", {}),
              ZUQUpdaterError::teamIdentifierMismatch("T", ""));
    // The same two versions in swapped roles, so equality must compare each value by its position.
    EXPECT_NE(ZUQUpdaterError::versionBelowMinimumSafe("1", "2"),
              ZUQUpdaterError::versionBelowMinimumSafe("2", "1"));
}

// Caught by reference to the base class, which keeps the full object. The cast can then recover
// the concrete type and, through its variant, the values it was made with.
TEST(UpdaterError, is_thrown_and_caught_as_a_standard_exception_with_its_case) {
    try {
        throw ZUQUpdaterError::versionBelowMinimumSafe("1.0", "2.0");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "1.0 は minimumSafeVersion 2.0 未満のため適用しません");
        auto* error = dynamic_cast<const ZUQUpdaterError*>(&e);
        ASSERT_NE(error, nullptr);
        // Gives null if the variant holds another case, so the assertion must come before the
        // fields are read.
        auto* below = std::get_if<ZUQUpdaterError::VersionBelowMinimumSafe>(&error->value());
        ASSERT_NE(below, nullptr);
        EXPECT_EQ(below->candidate, "1.0");
        EXPECT_EQ(below->minimum, "2.0");
    }
}

}  // namespace
}  // namespace zuq::updater
