/*
 * Checks how an updater configuration is built, either from values passed in or from a host
 * bundle's Info.plist, and which error is thrown when it cannot be. Tables cover the public key
 * format, the order of the checks and the bundle keys. Many failing cases carry several faults at
 * once, so they pin which one is reported first and not merely that something fails. The two
 * routes differ in one point: a bundle's values are raw strings, so they may also be missing or
 * fail to parse as a URL.
 */
#include "updater/ZUQUpdaterConfiguration.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "tests/support/info_plist.hpp"
#include "tests/support/temp_dir.hpp"

namespace zuq::updater {
namespace {

namespace fs = std::filesystem;

// The 32 bytes take 44 base64 characters, the last one being padding. Several cases in the key
// table are this string with one change.
const char* const kKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0 to 31
const char* const kStable = "https://updates.zuq.dev/stable/appcast.xml";
const char* const kBeta = "https://updates.zuq.dev/beta/appcast.xml";

platform::URL url(const char* text) {
    auto parsed = platform::URL::parse(text);
    if (!parsed) {
        throw std::invalid_argument(text);
    }
    return *parsed;
}

struct KeyCase {
    friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    // A std::string, because one case holds a NUL byte in the middle and a plain C string would
    // end there.
    std::string key;
    bool valid;
};

class EDDSAKey : public testing::TestWithParam<KeyCase> {};

TEST_P(EDDSAKey, is_strict_base64_of_exactly_32_bytes) {
    EXPECT_EQ(ZUQUpdaterConfiguration::isValidEDDSAKey(GetParam().key), GetParam().valid);
}

// Length alone cannot decide: 31, 32 and 33 bytes all encode to 44 characters, with two, one and
// no padding signs. White space, missing or misplaced padding and the URL-safe letters are
// refused, not skipped or repaired. The NUL case passes its length of 44 explicitly, as the
// constructor would otherwise stop at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Table, EDDSAKey,
    testing::Values(
        KeyCase{"thirty_two_bytes", kKey, true},
        KeyCase{"other_alphabet_letters", "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/8=", true},
        KeyCase{"empty", "", false},
        KeyCase{"thirty_one_bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", false},
        KeyCase{"thirty_three_bytes", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", false},
        KeyCase{"padding_missing", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8", false},
        KeyCase{"line_break_inside", "AAECAwQFBgcICQoLDA0ODxAREhMU\nFRYXGBkaGxwdHh8=", false},
        KeyCase{"trailing_line_break", std::string(kKey) + "\n", false},
        KeyCase{"leading_blank", std::string(" ") + kKey, false},
        KeyCase{"url_safe_alphabet", "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8=", false},
        KeyCase{"padding_inside", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGx=dHh8=", false},
        KeyCase{"too_much_padding", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwd====", false},
        KeyCase{"nul_inside", std::string("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh\0=", 44),
                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdaterConfiguration, keeps_its_values_and_uses_the_stable_feed_for_beta_without_one) {
    ZUQUpdaterConfiguration both(url(kStable), url(kBeta), kKey, "ZUQTEAM");
    EXPECT_EQ(both.stableFeedURL(), url(kStable));
    EXPECT_EQ(both.feedURL(ZUQUpdateChannel::stable), url(kStable));
    EXPECT_EQ(both.feedURL(ZUQUpdateChannel::beta), url(kBeta));
    EXPECT_EQ(both.publicEDKey(), kKey);
    EXPECT_EQ(both.teamIdentifier(), "ZUQTEAM");

    // Without a beta feed, both ways of asking for it give the stable one, so callers never have
    // to handle a missing feed.
    ZUQUpdaterConfiguration stableOnly(url(kStable), std::nullopt, kKey, std::nullopt);
    EXPECT_EQ(stableOnly.betaFeedURL(), url(kStable));
    EXPECT_EQ(stableOnly.feedURL(ZUQUpdateChannel::beta), url(kStable));
    EXPECT_EQ(stableOnly.teamIdentifier(), std::nullopt);
}

struct Precedence {
    friend void PrintTo(const Precedence& c, std::ostream* os) { *os << c.name; }
    const char* name;
    const char* stable;
    const char* beta;  // null: none
    std::string key;
    std::optional<ZUQUpdaterError> error;  // none: the configuration is made
};

class ConfigurationChecks : public testing::TestWithParam<Precedence> {};

// With an expected error, the configuration must throw exactly that case with the same values.
// Without one, construction must succeed.
TEST_P(ConfigurationChecks, throw_the_first_failing_check) {
    const Precedence& p = GetParam();
    // Wrapped in a lambda so that the configuration is constructed inside the try block or the
    // no-throw check and not before it.
    auto make = [&] {
        return ZUQUpdaterConfiguration(
            url(p.stable), p.beta ? std::optional(url(p.beta)) : std::nullopt, p.key, std::nullopt);
    };
    if (!p.error) {
        EXPECT_NO_THROW(make());
        return;
    }
    try {
        make();
        // Reached only when nothing was thrown; without it, a configuration that was wrongly
        // accepted would pass.
        ADD_FAILURE() << "no error";
    } catch (const ZUQUpdaterError& e) {
        EXPECT_EQ(e, *p.error) << e.errorDescription();
    }
}

// The stable feed is checked first, then the beta feed, then the key. The case with an http stable
// feed, an http beta feed and an empty key reports only the stable one. A scheme other than https,
// in whatever letter case, counts as insecure, and https without a host as invalid. An empty key
// is reported as missing, a malformed one as invalid.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigurationChecks,
    testing::Values(
        Precedence{"good", kStable, kBeta, kKey, std::nullopt},
        Precedence{"capital_scheme", "HTTPS://updates.zuq.dev/a", "HtTpS://b.zuq.dev/", kKey,
                   std::nullopt},
        Precedence{"stable_http_before_everything", "http://updates.zuq.dev/a", "http://b", "",
                   ZUQUpdaterError::insecureFeedURL("http://updates.zuq.dev/a")},
        Precedence{"stable_without_host", "https:///appcast.xml", "http://b", "",
                   ZUQUpdaterError::invalidFeedURL("https:///appcast.xml")},
        Precedence{"beta_http", kStable, "http://updates.zuq.dev/beta", "",
                   ZUQUpdaterError::insecureFeedURL("http://updates.zuq.dev/beta")},
        Precedence{"beta_other_scheme", kStable, "ftp://updates.zuq.dev/beta", kKey,
                   ZUQUpdaterError::insecureFeedURL("ftp://updates.zuq.dev/beta")},
        Precedence{"beta_without_host", kStable, "https://", "",
                   ZUQUpdaterError::invalidFeedURL("https://")},
        Precedence{"key_empty", kStable, nullptr, "", ZUQUpdaterError::missingPublicEDKey()},
        Precedence{"key_short", kStable, kBeta, "AAAA", ZUQUpdaterError::invalidPublicEDKey()},
        Precedence{"key_with_line_break", kStable, kBeta,
                   "AAECAwQFBgcICQoLDA0ODxAREhMU\nFRYXGBkaGxwdHh8=",
                   ZUQUpdaterError::invalidPublicEDKey()}),
    [](const auto& info) { return std::string(info.param.name); });

// The configuration read from a bundle with these Info.plist strings, or the error it throws.
std::variant<ZUQUpdaterConfiguration, ZUQUpdaterError> fromBundle(const test::InfoStrings& info) {
    // The bundle lives only as long as this folder, so the configuration is built before the
    // function returns.
    test::TempDir dir;
    auto bundle = platform::Bundle::at(test::writeBundle(dir / "Host.app", test::infoPlist(info)));
    if (!bundle) {
        // A bundle that cannot be opened means a broken test setup, so it is kept apart from the
        // configuration errors that the caller compares.
        throw std::runtime_error(bundle.error());
    }
    try {
        return ZUQUpdaterConfiguration(*bundle);
    } catch (const ZUQUpdaterError& e) {
        return e;
    }
}

// Reads a bundle stored with the tests instead of a generated one. Its Info.plist has to hold the
// same feeds and key as the constants above, so they must change together.
TEST(UpdaterConfiguration, reads_the_host_bundle) {
    auto bundle = platform::Bundle::at(fs::path(ZUQ_UPDATER_FIXTURES) / "Host.app");
    ASSERT_TRUE(bundle) << bundle.error();
    ZUQUpdaterConfiguration configuration(*bundle);
    EXPECT_EQ(configuration.stableFeedURL(), url(kStable));
    EXPECT_EQ(configuration.betaFeedURL(), url(kBeta));
    EXPECT_EQ(configuration.publicEDKey(), kKey);
    EXPECT_EQ(configuration.teamIdentifier(), "ZUQTEAM123");
}

struct BundleCase {
    friend void PrintTo(const BundleCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    test::InfoStrings info;
    std::variant<std::string, ZUQUpdaterError> expected;  // the beta feed, or the error
};

class BundleConfiguration : public testing::TestWithParam<BundleCase> {};

// The type held in expected selects the branch: an error must match in case and values, while a
// string is compared with the beta feed, which also shows when the stable feed was used in its
// place.
TEST_P(BundleConfiguration, follows_the_key_rules_and_their_precedence) {
    auto result = fromBundle(GetParam().info);
    if (auto* error = std::get_if<ZUQUpdaterError>(&GetParam().expected)) {
        auto* got = std::get_if<ZUQUpdaterError>(&result);
        ASSERT_NE(got, nullptr) << "no error";
        EXPECT_EQ(*got, *error) << got->errorDescription();
        return;
    }
    auto* got = std::get_if<ZUQUpdaterConfiguration>(&result);
    ASSERT_NE(got, nullptr) << std::get<ZUQUpdaterError>(result).errorDescription();
    EXPECT_EQ(got->betaFeedURL().absoluteString(), std::get<std::string>(GetParam().expected));
}

// A missing feed key is reported as an invalid feed with empty text, and an unparsable one carries
// the raw string. Both feed_unparsable and feed_http_before_missing_key lack the public key as
// well, yet the feed error wins. A beta feed that does not parse falls back to the stable one
// without an error, but one that parses with http is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, BundleConfiguration,
    testing::Values(
        BundleCase{
            "feed_key_missing", {{"ZUQPublicEDKey", kKey}}, ZUQUpdaterError::invalidFeedURL("")},
        BundleCase{"feed_unparsable",
                   {{"ZUQFeedURL", "updates.zuq.dev/appcast.xml"}},
                   ZUQUpdaterError::invalidFeedURL("updates.zuq.dev/appcast.xml")},
        BundleCase{"feed_http_before_missing_key",
                   {{"ZUQFeedURL", "http://updates.zuq.dev/a"}},
                   ZUQUpdaterError::insecureFeedURL("http://updates.zuq.dev/a")},
        BundleCase{"beta_missing",
                   {{"ZUQFeedURL", kStable}, {"ZUQPublicEDKey", kKey}},
                   std::string(kStable)},
        BundleCase{
            "beta_unparsable",
            {{"ZUQFeedURL", kStable}, {"ZUQBetaFeedURL", "not a url"}, {"ZUQPublicEDKey", kKey}},
            std::string(kStable)},
        BundleCase{"beta_http",
                   {{"ZUQFeedURL", kStable},
                    {"ZUQBetaFeedURL", "http://b.zuq.dev/"},
                    {"ZUQPublicEDKey", kKey}},
                   ZUQUpdaterError::insecureFeedURL("http://b.zuq.dev/")},
        BundleCase{"key_missing", {{"ZUQFeedURL", kStable}}, ZUQUpdaterError::missingPublicEDKey()},
        BundleCase{"key_empty",
                   {{"ZUQFeedURL", kStable}, {"ZUQPublicEDKey", ""}},
                   ZUQUpdaterError::missingPublicEDKey()},
        BundleCase{"key_not_32_bytes",
                   {{"ZUQFeedURL", kStable}, {"ZUQPublicEDKey", "AAAA"}},
                   ZUQUpdaterError::invalidPublicEDKey()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UpdaterConfiguration, a_feed_key_that_is_not_a_string_counts_as_missing) {
    test::TempDir dir;
    // The address sits inside an array, so the key is present with the wrong type. Its text must
    // not be picked out of the array.
    auto bundle = platform::Bundle::at(test::writeBundle(
        dir / "Host.app", "<plist><dict><key>ZUQFeedURL</key><array><string>" +
                              std::string(kStable) + "</string></array></dict></plist>"));
    ASSERT_TRUE(bundle) << bundle.error();
    try {
        ZUQUpdaterConfiguration configuration(*bundle);
        ADD_FAILURE() << "no error";
    } catch (const ZUQUpdaterError& e) {
        // The message ends right after the colon and blank, which shows that the error carries an
        // empty address, just as for a missing key.
        EXPECT_EQ(e.errorDescription(), "appcast の URL が不正です: ");
    }
}

// An empty string and an absent identifier stay distinct: this gives "", while leaving the value
// out gives nullopt as in the test of passed values above.
TEST(UpdaterConfiguration, an_empty_team_identifier_is_kept_empty) {
    auto result =
        fromBundle({{"ZUQFeedURL", kStable}, {"ZUQPublicEDKey", kKey}, {"ZUQTeamIdentifier", ""}});
    auto* configuration = std::get_if<ZUQUpdaterConfiguration>(&result);
    ASSERT_NE(configuration, nullptr);
    EXPECT_EQ(configuration->teamIdentifier(), "");
}

}  // namespace
}  // namespace zuq::updater
