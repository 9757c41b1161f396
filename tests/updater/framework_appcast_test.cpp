#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"
#include "updater/framework/appcast.hpp"
#include "updater/framework/names.hpp"

namespace zuq::update_framework {
namespace {

// Test feeds write the component's prefix as "%".
std::string prefixed(std::string text) {
    for (auto at = text.find('%'); at != std::string::npos; at = text.find('%', at)) {
        text.replace(at, 1, kAppcastPrefix);
        at += kAppcastPrefix.size();
    }
    return text;
}

std::string feed(const std::string& items) {
    std::string prefix(kAppcastPrefix.substr(0, kAppcastPrefix.size() - 1));
    return prefixed("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:" +
                    prefix + "=\"" + std::string(kAppcastNamespace) +
                    "\">\n<channel><title>ZUQ</title>" + items + "</channel></rss>");
}

TEST(Appcast, reads_every_field_of_an_item_from_its_enclosure_and_elements) {
    const auto parsed = parseAppcast(feed(R"(
<item>
  <title>2.0</title>
  <%channel>beta</%channel>
  <%minimumSystemVersion> 12.0 </%minimumSystemVersion>
  <enclosure url="https://updates.test/Zuq-2.0.tar.gz" length="1234" type="application/gzip"
             %version="200" %shortVersionString="2.0" %edSignature="c2ln"/>
</item>)"));
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->items.size(), 1u);
    const UpdateItem& item = parsed->items[0];
    EXPECT_EQ(item.version, "200");
    EXPECT_EQ(item.shortVersion, "2.0");
    EXPECT_EQ(item.displayVersion(), "2.0");
    EXPECT_EQ(item.enclosureUrl, "https://updates.test/Zuq-2.0.tar.gz");
    EXPECT_EQ(item.enclosureLength, 1234u);
    EXPECT_EQ(item.enclosureType, "application/gzip");
    EXPECT_EQ(item.edSignature, "c2ln");
    EXPECT_EQ(item.channel, "beta");
    EXPECT_EQ(item.minimumSystemVersion, "12.0");
}

struct VersionCase {
    const char* name;
    const char* item;
    const char* version;       // empty: the item is left out
    const char* shortVersion;  // empty: none
};

class AppcastVersions : public ::testing::TestWithParam<VersionCase> {};

TEST_P(AppcastVersions, takes_versions_from_the_enclosure_first_then_from_elements) {
    const auto parsed = parseAppcast(feed(GetParam().item));
    ASSERT_TRUE(parsed) << parsed.error();
    if (!*GetParam().version) {
        EXPECT_TRUE(parsed->items.empty());
        return;
    }
    ASSERT_EQ(parsed->items.size(), 1u);
    EXPECT_EQ(parsed->items[0].version, GetParam().version);
    if (*GetParam().shortVersion) {
        EXPECT_EQ(parsed->items[0].shortVersion, GetParam().shortVersion);
        EXPECT_EQ(parsed->items[0].displayVersion(), GetParam().shortVersion);
    } else {
        EXPECT_EQ(parsed->items[0].shortVersion, std::nullopt);
        EXPECT_EQ(parsed->items[0].displayVersion(), GetParam().version);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AppcastVersions,
    ::testing::Values(
        VersionCase{"elements_only",
                    "<item><%version>7</%version><%shortVersionString>1.7"
                    "</%shortVersionString><enclosure url='https://u.test/a'/></item>",
                    "7", "1.7"},
        VersionCase{"enclosure_wins_over_elements",
                    "<item><%version>7</%version><enclosure url='https://u.test/a' "
                    "%version='8'/></item>",
                    "8", ""},
        VersionCase{"element_after_the_enclosure_does_not_replace_it",
                    "<item><enclosure url='https://u.test/a' %version='8'/>"
                    "<%version>9</%version></item>",
                    "8", ""},
        VersionCase{"surrounding_blanks_are_dropped",
                    "<item><%version>\n  3.1 \n</%version></item>", "3.1", ""},
        VersionCase{"no_version_leaves_the_item_out",
                    "<item><enclosure url='https://u.test/a'/></item>", "", ""},
        VersionCase{"blank_version_leaves_the_item_out", "<item><%version>  </%version></item>", "",
                    ""},
        VersionCase{"unprefixed_names_are_not_ours",
                    "<item><version>4</version><enclosure version='4'/></item>", "", ""},
        VersionCase{"a_nested_item_adds_nothing",
                    "<item><%version>5</%version><item><%version>6</%version>"
                    "</item></item>",
                    "5", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Appcast, keeps_items_in_document_order_and_reads_a_bad_length_as_zero) {
    const auto parsed = parseAppcast(
        feed("<item><%version>1</%version><enclosure url='https://u.test/1' length='12x'/></item>"
             "<item><%version>2</%version><enclosure url='https://u.test/2' length='-5'/></item>"
             "<item><%version>3</%version><enclosure url='https://u.test/3' length='7'/></item>"));
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->items.size(), 3u);
    EXPECT_EQ(parsed->items[0].version, "1");
    EXPECT_EQ(parsed->items[0].enclosureLength, 0u);
    EXPECT_EQ(parsed->items[1].enclosureLength, 0u);
    EXPECT_EQ(parsed->items[2].enclosureLength, 7u);
}

TEST(Appcast, malformed_or_oversized_feeds_fail_with_a_message) {
    for (const std::string& bad : {std::string(), std::string("<rss><channel>"),
                                   std::string("<rss></channel>"), std::string("not xml")}) {
        const auto parsed = parseAppcast(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_FALSE(parsed.error().empty());
    }
    std::string huge = feed("");
    huge.insert(huge.find("<title>"), std::string(kMaxAppcastBytes, ' '));
    EXPECT_FALSE(parseAppcast(huge));
}

TEST(Appcast, deeply_nested_and_numerous_items_are_read_without_harm) {
    std::string nested;
    for (int i = 0; i < 100000; ++i) {
        nested += "<item>";
    }
    nested += "<%version>1</%version>";
    for (int i = 0; i < 100000; ++i) {
        nested += "</item>";
    }
    const auto deep = parseAppcast(feed(nested));
    ASSERT_TRUE(deep) << deep.error();
    EXPECT_TRUE(deep->items.empty());  // the version was not at the outermost item's level

    std::string many;
    for (int i = 0; i < 50000; ++i) {
        many += "<item><%version>" + std::to_string(i) + "</%version></item>";
    }
    const auto wide = parseAppcast(feed(many));
    ASSERT_TRUE(wide) << wide.error();
    ASSERT_EQ(wide->items.size(), 50000u);
    EXPECT_EQ(wide->items.back().version, "49999");
}

TEST(Appcast, never_reads_an_external_entity) {
    test::TempDir dir;
    std::ofstream(dir / "secret") << "SECRET";
    const std::string text = "<?xml version='1.0'?><!DOCTYPE rss [<!ENTITY x SYSTEM 'file://" +
                             (dir / "secret").string() +
                             "'>]><rss><channel><item><%version>1&x;</%version></item>"
                             "</channel></rss>";
    const auto parsed = parseAppcast(prefixed(text));
    if (parsed) {
        ASSERT_EQ(parsed->items.size(), 1u);
        EXPECT_EQ(parsed->items[0].version.find("SECRET"), std::string::npos);
    }
}

TEST(Appcast, refuses_exponential_entity_expansion) {
    std::string text = "<?xml version='1.0'?><!DOCTYPE rss [<!ENTITY a0 'xxxxxxxxxxxxxxxx'>";
    for (int i = 1; i < 30; ++i) {
        text += "<!ENTITY a" + std::to_string(i) + " '";
        for (int j = 0; j < 8; ++j) {
            text += "&a" + std::to_string(i - 1) + ";";
        }
        text += "'>";
    }
    text += "]><rss><item><%version>&a29;</%version></item></rss>";
    EXPECT_FALSE(parseAppcast(prefixed(text)));
}

}  // namespace
}  // namespace zuq::update_framework
