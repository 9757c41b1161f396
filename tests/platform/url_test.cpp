/*
 * Checks URL::parse against a table of texts and then in two single tests. A text that parses must
 * give a lower-case scheme, a host with its letter case and IPv6 brackets kept, or no host, and
 * its own text back unchanged. A refusal is an empty optional, so the table test returns before it
 * would look inside one.
 */
#include "platform/url/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace zuq::platform {
namespace {

struct UrlCase {
    const char* text;
    bool parses;
    const char* scheme;  // when it parses
    // Empty stands for no host; an optional holding "" would not compare equal to it.
    std::optional<std::string> host;
    // GoogleTest finds this through the argument's type and prints the text instead of the
    // struct's raw bytes.
    friend void PrintTo(const UrlCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }
};

class UrlParse : public testing::TestWithParam<UrlCase> {};

TEST_P(UrlParse, gives_scheme_host_and_the_text_unchanged) {
    const UrlCase& c = GetParam();
    auto url = URL::parse(c.text);
    ASSERT_EQ(url.has_value(), c.parses) << c.text;
    // Refused texts end here, so the "" in their scheme column is never compared.
    if (!url) {
        return;
    }
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
    EXPECT_EQ(url->absoluteString(), c.text);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UrlParse,
    testing::Values(UrlCase{"https://updates.zuq.dev/appcast.xml", true, "https",
                            "updates.zuq.dev"},
                    UrlCase{"HTTPS://Updates.ZUQ.dev/a?b=c#d", true, "https", "Updates.ZUQ.dev"},
                    UrlCase{"http://127.0.0.1:8080/feed", true, "http", "127.0.0.1"},
                    UrlCase{"https://[::1]:8443/feed", true, "https", "[::1]"},
                    UrlCase{"ftp://example.org/x", true, "ftp", "example.org"},
                    UrlCase{"zuq+feed://example.org/x", true, "zuq+feed", "example.org"},
                    // An empty authority, and none at all: no host, whatever libcurl guesses.
                    UrlCase{"https:///appcast.xml", true, "https", std::nullopt},
                    UrlCase{"https://", true, "https", std::nullopt},
                    UrlCase{"https:/appcast.xml", true, "https", std::nullopt},
                    UrlCase{"file:///tmp/appcast.xml", true, "file", std::nullopt},
                    // Without a scheme, or with what libcurl refuses: no URL.
                    UrlCase{"updates.zuq.dev/appcast.xml", false, "", std::nullopt},
                    UrlCase{"//updates.zuq.dev/appcast.xml", false, "", std::nullopt},
                    UrlCase{"", false, "", std::nullopt},
                    UrlCase{" https://updates.zuq.dev/", false, "", std::nullopt},
                    UrlCase{"https://updates.zuq.dev/a b", false, "", std::nullopt},
                    UrlCase{"https://user@/x", false, "", std::nullopt}));

TEST(Url, text_with_a_nul_inside_does_not_parse) {
    // The length of 20 is needed: built from the pointer alone, the string would stop at the NUL
    // after 18 characters and be an ordinary URL.
    EXPECT_FALSE(URL::parse(std::string("https://a.example/\0x", 20)));
}

TEST(Url, urls_are_equal_when_their_texts_are) {
    EXPECT_EQ(*URL::parse("https://a.example/x"), *URL::parse("https://a.example/x"));
    // Equality looks at the unchanged text, so the case of the scheme counts here although
    // scheme() is lower-case.
    EXPECT_NE(*URL::parse("https://a.example/x"), *URL::parse("HTTPS://a.example/x"));
}

}  // namespace
}  // namespace zuq::platform
