/*
 * Pins down the version and address rules of ZUQAppcastPolicy. compare() orders two versions piece
 * by piece, allows() sets a version against a minimum, versionIsEqualTo() asks whether two texts
 * are the same, and isSecure() judges a feed address. Ordering and equality are separate
 * questions: 1.01 and 1.1 order the same, yet 01 and 1 are not equal texts. The tables state one
 * case per row, and both version tables also check it with the sides swapped.
 */
#include "updater/ZUQAppcastPolicy.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace zuq::updater {

// Stands outside the unnamed namespace so that GoogleTest can find it through the enum's
// namespace. Any value other than the first two prints as descending.
void PrintTo(ComparisonResult r, std::ostream* os) {
    *os << (r == ComparisonResult::orderedAscending
                ? "ascending"
                : (r == ComparisonResult::orderedSame ? "same" : "descending"));
}

namespace {

using enum ComparisonResult;

struct Order {
    const char* a;
    const char* b;
    ComparisonResult expected;
    friend void PrintTo(const Order& o, std::ostream* os) {
        *os << '"' << o.a << "\" vs \"" << o.b << '"';
    }
};

class VersionOrder : public testing::TestWithParam<Order> {};

TEST_P(VersionOrder, orders_a_against_b_and_b_against_a_the_other_way) {
    const Order& o = GetParam();
    EXPECT_EQ(ZUQAppcastPolicy::compare(o.a, o.b), o.expected) << o.a << " vs " << o.b;
    // One row covers both directions: 2.0 before 10.0 also demands 10.0 after 2.0, while a row
    // that expects the same keeps its result.
    ComparisonResult mirrored = o.expected == orderedAscending    ? orderedDescending
                                : o.expected == orderedDescending ? orderedAscending
                                                                  : orderedSame;
    EXPECT_EQ(ZUQAppcastPolicy::compare(o.b, o.a), mirrored) << o.b << " vs " << o.a;
}

// Versions split at the dots. In 1.0 against 1.0.0 the third pieces are empty and 0, and empty
// comes first, so 1.0 is the earlier. In 1.0b2 against 1.0b10 the second pieces, 0b2 and 0b10, are
// text: 0 and b match, then the digit runs decide, 2 before 10. The value 9223372036854775807 is
// the largest signed 64-bit integer, so the rows around it test both sides of the change from
// numbers to text.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionOrder,
    testing::Values(
        // A missing piece is the empty piece, which comes before every other, 0 included.
        Order{"1.0", "1.0.0", orderedAscending}, Order{"1", "1.0", orderedAscending},
        Order{"", "", orderedSame}, Order{"", "0", orderedAscending},
        Order{"1..2", "1.0.2", orderedAscending}, Order{"1.", "1", orderedSame},
        Order{"1.", "1.0", orderedAscending},
        // Whole integers compare as numbers.
        Order{"1.10", "1.9", orderedDescending}, Order{"1.01", "1.1", orderedSame},
        Order{"+2", "2", orderedSame}, Order{"-1", "0", orderedAscending},
        Order{"-0", "0", orderedSame}, Order{"-10", "-9", orderedAscending},
        Order{"9223372036854775807", "9223372036854775806", orderedDescending},
        Order{"-9223372036854775808", "9223372036854775807", orderedAscending},
        // Everything else compares as text, case folded, digit runs by value.
        Order{"1.0-beta", "1.0", orderedDescending}, Order{"1.0b2", "1.0b10", orderedAscending},
        Order{"1.0B", "1.0a", orderedDescending}, Order{"1.0RC1", "1.0rc1", orderedSame},
        Order{"2.0-alpha", "2.0-beta", orderedAscending}, Order{"1a", "a1", orderedAscending},
        Order{"b007", "b7", orderedSame}, Order{"beta", "beta2", orderedAscending},
        // A sign that is not alone in front makes a piece text.
        Order{"+-1", "0", orderedAscending}, Order{"1+", "1", orderedDescending},
        Order{"+", "", orderedDescending},
        // More digits than 64 bits hold: text with a numeric digit run, never an overflow.
        Order{"99999999999999999999", "100000000000000000000", orderedAscending},
        Order{"9223372036854775808", "9223372036854775807", orderedDescending},
        Order{"-9223372036854775809", "1", orderedAscending},
        Order{"00000000000000000000000001", "1", orderedSame},
        // The first unequal piece decides; later pieces do not count.
        Order{"2.0", "10.0", orderedAscending}, Order{"1.2.10", "1.10.2", orderedAscending},
        Order{"1.2.3.4.5", "1.2.3.4.6", orderedAscending}));

// An empty minimum counts as no minimum, and even an empty version passes it.
TEST(VersionAllows, an_absent_or_empty_minimum_allows_everything) {
    EXPECT_TRUE(ZUQAppcastPolicy::allows("1.2", std::nullopt));
    EXPECT_TRUE(ZUQAppcastPolicy::allows("1.2", ""));
    EXPECT_TRUE(ZUQAppcastPolicy::allows("", ""));
}

TEST(VersionAllows, a_version_before_the_minimum_is_refused_same_or_later_allowed) {
    // The missing third piece comes before 0, so 1.2 is too old for a minimum of 1.2.0, although
    // the two look alike. A feed's minimum therefore has to be written with the same number of
    // pieces as the version it means to admit.
    EXPECT_FALSE(ZUQAppcastPolicy::allows("1.2", "1.2.0"));
    EXPECT_TRUE(ZUQAppcastPolicy::allows("1.2.0", "1.2"));
    EXPECT_TRUE(ZUQAppcastPolicy::allows("1.2", "1.2"));
    // The pieces 02 and 2 are the same integer, so the version equals the minimum and is allowed.
    EXPECT_TRUE(ZUQAppcastPolicy::allows("1.02", "1.2"));
    EXPECT_FALSE(ZUQAppcastPolicy::allows("1.9", "1.10"));
    EXPECT_FALSE(ZUQAppcastPolicy::allows("", "0"));
}

struct Equality {
    // A std::string and not a char pointer, because one row holds a null character inside its
    // text.
    std::string a;
    std::string b;
    bool equal;
    friend void PrintTo(const Equality& e, std::ostream* os) {
        *os << '"' << e.a << "\" vs \"" << e.b << '"';
    }
};

class VersionEquality : public testing::TestWithParam<Equality> {};

// Equality must not depend on which side a text stands, so each pair is checked both ways.
TEST_P(VersionEquality, is_plain_unicode_text_equality) {
    const Equality& e = GetParam();
    EXPECT_EQ(ZUQAppcastPolicy::versionIsEqualTo(e.a, e.b), e.equal) << e.a << " vs " << e.b;
    EXPECT_EQ(ZUQAppcastPolicy::versionIsEqualTo(e.b, e.a), e.equal) << e.b << " vs " << e.a;
}

// Different code points are equal when Unicode calls them canonically equivalent, as with a letter
// and its accent written as one character or as two. No number rule applies, so +2 differs from 2
// and 1.0 from 1.0.0. The last row passes its length explicitly, since a plain literal would end
// at the null and make the two sides equal.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionEquality,
    testing::Values(Equality{"1.0", "1.0", true}, Equality{"", "", true},
                    Equality{"1.0", "1.0.0", false}, Equality{"01", "1", false},
                    Equality{"+2", "2", false}, Equality{"1.0b", "1.0B", false},
                    // é precomposed and as e with a combining acute accent.
                    Equality{"1.0-caf\u00e9", "1.0-cafe\u0301", true},
                    // Å as the angstrom sign, precomposed, and decomposed.
                    Equality{"\u212b", "\u00c5", true}, Equality{"\u00c5", "A\u030a", true},
                    Equality{"1.0-cafe", "1.0-caf\u00e9", false},
                    // Compatibility forms are not canonical: the "fi" ligature is not "fi".
                    Equality{"\ufb01", "fi", false},
                    // Bytes that are not UTF-8 compare as bytes.
                    Equality{"1.0\xff", "1.0\xff", true}, Equality{"1.0\xff", "1.0\xfe", false},
                    Equality{std::string("1\0", 2), "1", false}));

struct Secure {
    const char* url;
    bool secure;
    friend void PrintTo(const Secure& s, std::ostream* os) { *os << s.url; }
};

class UrlSecurity : public testing::TestWithParam<Secure> {};

TEST_P(UrlSecurity, needs_https_in_any_case_and_a_host) {
    auto url = platform::URL::parse(GetParam().url);
    // Every address in the table must parse, even the ones without a host. That way isSecure()
    // gives the verdict and not the URL parser.
    ASSERT_TRUE(url) << GetParam().url;
    EXPECT_EQ(ZUQAppcastPolicy::isSecure(*url), GetParam().secure) << GetParam().url;
}

// The httpss row shows that the whole scheme is compared and not just its beginning. A port or a
// bracketed IPv6 host does not count against an address.
INSTANTIATE_TEST_SUITE_P(Table, UrlSecurity,
                         testing::Values(Secure{"https://updates.zuq.dev/appcast.xml", true},
                                         Secure{"HTTPS://updates.zuq.dev/appcast.xml", true},
                                         Secure{"HtTpS://[::1]:8443/appcast.xml", true},
                                         Secure{"http://updates.zuq.dev/appcast.xml", false},
                                         Secure{"https:///appcast.xml", false},
                                         Secure{"https://", false},
                                         Secure{"ftp://updates.zuq.dev/appcast.xml", false},
                                         Secure{"httpss://updates.zuq.dev/", false}));

}  // namespace
}  // namespace zuq::updater
