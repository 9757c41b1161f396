/*
 * Checks how the XML of an update feed becomes a ZUQAppcast. Most tests hand whole documents to
 * ZUQAppcastPolicy::parseAppcast: feed() wraps a piece of channel content in an RSS frame,
 * parsed() turns an unexpected error into a test failure, and a table compares the complete
 * result. A second table pairs broken documents with the Expat error they must report. Two tests
 * call the element and text callbacks of AppcastParser directly, to control events that a document
 * cannot produce or does not fix. The rest cover entities, expansion limits, large input and deep
 * nesting.
 */
#include "updater/AppcastParser.hpp"

#include <expat.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "tests/support/read_file.hpp"
#include "updater/ZUQAppcastPolicy.hpp"

namespace zuq::updater {

// GoogleTest finds this through the namespace of ZUQAppcast, so it must stay outside the unnamed
// namespace, which that lookup does not search. Absent values print as a dash: the first row of
// the rules table reads {minimum 1.0; (3, 3.0, -) (2, 2.0, 1.5)}.
void PrintTo(const ZUQAppcast& feed, std::ostream* os) {
    *os << "{minimum " << feed.minimumSafeVersion.value_or("-") << ";";
    for (const auto& e : feed.entries) {
        *os << " (" << e.version << ", " << e.shortVersion.value_or("-") << ", "
            << e.minimumSafeVersion.value_or("-") << ")";
    }
    *os << "}";
}

namespace {

using Entry = ZUQAppcastEntry;
using std::nullopt;

std::string fixture(const char* name) {
    return test::readFile(std::string(ZUQ_UPDATER_FIXTURES) + "/" + name);
}

// A feed as it arrives: the RSS frame, with `channel` as the channel's content.
std::string feed(const std::string& channel) {
    // The content goes in unescaped, so a caller passes well-formed XML and writes its own
    // entities. The frame declares the zuq prefix that the rows use.
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" "
           "xmlns:zuq=\"https://zuq.dev/xml-namespaces/update\"><channel>" +
           channel + "</channel></rss>";
}

// An ASSERT macro cannot be used in a function that returns a value, so a parse error is recorded
// with ADD_FAILURE and an empty feed is returned. The recorded failure matters for rows that
// expect an empty feed: the comparison alone would pass for them.
ZUQAppcast parsed(const std::string& bytes) {
    auto result = ZUQAppcastPolicy::parseAppcast(bytes);
    if (!result) {
        ADD_FAILURE() << result.error().errorDescription();
        return ZUQAppcast(nullopt, {});
    }
    return *result;
}

// The arguments of Entry are version, short version and minimum. The feed's own minimum, 1.2.0,
// stays apart from the 1.3.0 that belongs to version 1.3.2, and the entries without a minimum do
// not take over either one.
TEST(AppcastParser, reads_a_real_feed) {
    EXPECT_EQ(parsed(fixture("appcast.xml")),
              ZUQAppcast("1.2.0", {Entry("140", "1.4.0", nullopt), Entry("132", "1.3.2", "1.3.0"),
                                   Entry("131", "1.3.1", nullopt)}));
}

struct Rule {
    // Makes GoogleTest print the row's name in a failure, where it would otherwise dump the bytes
    // of the struct.
    friend void PrintTo(const Rule& c, std::ostream* os) { *os << c.name; }
    // Also becomes part of the test's name, so it must be unique within the table and hold only
    // letters, digits and underscores.
    const char* name;
    std::string channel;  // the channel's content
    ZUQAppcast expected;
};

class AppcastRules : public testing::TestWithParam<Rule> {};

// Comparing whole feeds means that an extra entry, a wrong order or a stray minimum fails a row
// just as a wrong version does.
TEST_P(AppcastRules, give_the_expected_feed) {
    EXPECT_EQ(parsed(feed(GetParam().channel)), GetParam().expected);
}

// A std::string, so that rows can join it to literals with a plus sign, which two literals do not
// allow.
const std::string kEnclosure2 = R"(<enclosure url="u" zuq:version="2"/>)";

// Many rows turn on the order of events. An enclosure replaces the version and the short version
// even when it names neither, but leaves an earlier minimum alone unless it names one. Among
// version elements the first counts, while for short versions and minimums the last does. Captured
// text runs on into a child element and stops at the child's end: 1, then x inside b, then 2 gives
// 1x. A nested item adds to the outer one, and the entry appears when the outermost item ends.
INSTANTIATE_TEST_SUITE_P(
    Table, AppcastRules,
    testing::Values(
        Rule{"channel_minimum_and_two_items_in_order",
             "<zuq:minimumSafeVersion>1.0</zuq:minimumSafeVersion>"
             R"(<item><enclosure zuq:version="3" zuq:shortVersionString="3.0"/></item>)"
             R"(<item><zuq:minimumSafeVersion>1.5</zuq:minimumSafeVersion>)"
             R"(<enclosure zuq:version="2" zuq:shortVersionString="2.0"/></item>)",
             ZUQAppcast("1.0", {Entry("3", "3.0", nullopt), Entry("2", "2.0", "1.5")})},
        Rule{"element_names_in_any_case",
             R"(<ITEM><Enclosure zuq:version="1"/></ITEM>)"
             "<Item><ZUQ:VERSION>2</ZUQ:VERSION><Zuq:ShortVersionString>s</Zuq:ShortVersionString>"
             "</Item><ZUQ:MinimumSafeVersion>m</ZUQ:MinimumSafeVersion>",
             ZUQAppcast("m", {Entry("1", nullopt, nullopt), Entry("2", "s", nullopt)})},
        Rule{"enclosure_attributes_only_in_their_exact_case",
             R"(<item><enclosure ZUQ:VERSION="1" Version="2" zuq:ShortVersionString="3"/></item>)",
             ZUQAppcast(nullopt, {})},
        Rule{"enclosure_plain_attribute_names",
             R"(<item><enclosure version="2" shortVersionString="2.0" minimumSafeVersion="1"/>)"
             "</item>",
             ZUQAppcast(nullopt, {Entry("2", "2.0", "1")})},
        Rule{"enclosure_prefixed_version_before_plain",
             R"(<item><enclosure version="b" zuq:version="a" shortVersionString="d" )"
             R"(zuq:shortVersionString="c"/></item>)",
             ZUQAppcast(nullopt, {Entry("a", "c", nullopt)})},
        Rule{"enclosure_plain_minimum_before_prefixed",
             R"(<item><enclosure zuq:version="1" zuq:minimumSafeVersion="q" )"
             R"(minimumSafeVersion="p"/></item>)",
             ZUQAppcast(nullopt, {Entry("1", nullopt, "p")})},
        Rule{
            "enclosure_without_version_clears_an_earlier_one",
            R"(<item><zuq:version>1</zuq:version><zuq:shortVersionString>s</zuq:shortVersionString>)"
            R"(<enclosure url="u"/></item>)",
            ZUQAppcast(nullopt, {})},
        Rule{"enclosure_keeps_a_minimum_it_does_not_name",
             "<item><zuq:minimumSafeVersion>1</zuq:minimumSafeVersion>" + kEnclosure2 + "</item>",
             ZUQAppcast(nullopt, {Entry("2", nullopt, "1")})},
        Rule{"enclosure_version_replaces_an_element_version",
             "<item><zuq:version>1</zuq:version>" + kEnclosure2 + "</item>",
             ZUQAppcast(nullopt, {Entry("2", nullopt, nullopt)})},
        Rule{"version_element_after_an_enclosure_is_ignored",
             "<item>" + kEnclosure2 + "<zuq:version>3</zuq:version></item>",
             ZUQAppcast(nullopt, {Entry("2", nullopt, nullopt)})},
        Rule{"first_version_last_short_version_last_minimum",
             "<item><zuq:version>1</zuq:version><zuq:version>2</zuq:version>"
             "<zuq:shortVersionString>a</zuq:shortVersionString>"
             "<zuq:shortVersionString>b</zuq:shortVersionString>"
             "<zuq:minimumSafeVersion>x</zuq:minimumSafeVersion>"
             "<zuq:minimumSafeVersion>y</zuq:minimumSafeVersion></item>",
             ZUQAppcast(nullopt, {Entry("1", "b", "y")})},
        Rule{"minimum_element_after_enclosure_attribute_counts",
             R"(<item><enclosure zuq:version="1" minimumSafeVersion="a"/>)"
             "<zuq:minimumSafeVersion>b</zuq:minimumSafeVersion></item>",
             ZUQAppcast(nullopt, {Entry("1", nullopt, "b")})},
        Rule{"plain_element_names_count_too",
             "<item><version>1</version><shortVersionString>s</shortVersionString>"
             "<minimumSafeVersion>m</minimumSafeVersion></item>",
             ZUQAppcast(nullopt, {Entry("1", "s", "m")})},
        Rule{"blank_values_ignored_and_values_trimmed",
             "<item><zuq:version> \n\t</zuq:version><zuq:version>\n  2.0 \r\n</zuq:version>"
             "<zuq:shortVersionString>\u3000</zuq:shortVersionString></item>",
             ZUQAppcast(nullopt, {Entry("2.0", nullopt, nullopt)})},
        Rule{"minimum_system_version_before_the_version_becomes_the_version",
             "<item><zuq:minimumSystemVersion>13.0</zuq:minimumSystemVersion>"
             "<zuq:version>2</zuq:version></item>",
             ZUQAppcast(nullopt, {Entry("13.0", nullopt, nullopt)})},
        Rule{"outside_items_last_minimum_counts_versions_do_not",
             "<zuq:minimumSafeVersion>1</zuq:minimumSafeVersion><zuq:version>9</zuq:version>"
             "<zuq:shortVersionString>9.0</zuq:shortVersionString>"
             "<zuq:minimumSafeVersion>2</zuq:minimumSafeVersion>",
             ZUQAppcast("2", {})},
        Rule{"nested_item_merges_into_the_outer_one",
             "<item><zuq:version>1</zuq:version><zuq:shortVersionString>a</zuq:shortVersionString>"
             "<item><zuq:version>2</zuq:version><zuq:shortVersionString>b</zuq:shortVersionString>"
             "<zuq:minimumSafeVersion>m</zuq:minimumSafeVersion></item>"
             "<zuq:minimumSafeVersion>n</zuq:minimumSafeVersion></item>",
             ZUQAppcast(nullopt, {Entry("1", "b", "n")})},
        Rule{"nested_item_alone_gives_the_outer_entry",
             "<item><item><zuq:version>2</zuq:version></item></item>"
             "<zuq:minimumSafeVersion>g</zuq:minimumSafeVersion>",
             ZUQAppcast("g", {Entry("2", nullopt, nullopt)})},
        Rule{"outer_item_values_are_reset_for_the_next_item",
             "<item><zuq:version>1</zuq:version><zuq:shortVersionString>a</zuq:shortVersionString>"
             "<zuq:minimumSafeVersion>m</zuq:minimumSafeVersion></item>"
             "<item><zuq:version>2</zuq:version></item>",
             ZUQAppcast(nullopt, {Entry("1", "a", "m"), Entry("2", nullopt, nullopt)})},
        Rule{"item_without_version_gives_no_entry",
             "<item><zuq:shortVersionString>a</zuq:shortVersionString></item>",
             ZUQAppcast(nullopt, {})},
        Rule{"child_element_ends_the_captured_text",
             "<item><zuq:version>1<b>x</b>2</zuq:version></item>",
             ZUQAppcast(nullopt, {Entry("1x", nullopt, nullopt)})},
        Rule{"cdata_comments_and_instructions_add_nothing",
             "<item><zuq:version><![CDATA[9]]></zuq:version>"
             "<zuq:version><!-- 8 -->2<?pi 7?>.0</zuq:version></item>",
             ZUQAppcast(nullopt, {Entry("2.0", nullopt, nullopt)})},
        Rule{"entities_and_references_are_decoded",
             "<item><zuq:version>1&#46;0&amp;b</zuq:version></item>",
             ZUQAppcast(nullopt, {Entry("1.0&b", nullopt, nullopt)})},
        Rule{"other_documents_give_an_empty_feed", "<html><body><p>hello</p></body></html>",
             ZUQAppcast(nullopt, {})}),
    [](const auto& info) { return std::string(info.param.name); });

// A document cannot set this up, because Expat stops with an error at an end tag that matches no
// start tag. The callbacks are therefore called by hand.
TEST(AppcastParser, an_item_end_without_an_open_item_leaves_the_depth_at_zero) {
    AppcastParser parser;
    // Expat passes attributes as names and values in turn, closed by a null pointer, so an element
    // without attributes has just the null.
    const char* none[] = {nullptr};
    parser.elementEnd("item");
    parser.elementEnd("ITEM");
    // Were the depth below zero, this item would not count as an outermost one.
    parser.elementStart("item", none);
    // A start, its text and its end form one value. The text is kept because the element stands in
    // an open item, and the item's end then turns it into an entry.
    parser.elementStart("zuq:version", none);
    parser.characters("1");
    parser.elementEnd("zuq:version");
    parser.elementEnd("item");
    // And outside items again, a minimum is the channel's.
    parser.elementStart("zuq:minimumSafeVersion", none);
    parser.characters("m");
    parser.elementEnd("zuq:minimumSafeVersion");
    // The feed is taken from an rvalue, so the parser must not be used after this.
    EXPECT_EQ(std::move(parser).appcast(), ZUQAppcast("m", {Entry("1", nullopt, nullopt)}));
}

TEST(AppcastParser, text_delivered_in_pieces_is_joined) {
    AppcastParser parser;
    const char* none[] = {nullptr};
    parser.elementStart("item", none);
    parser.elementStart("version", none);
    // Expat may hand over the text of one element in several calls. Here the pieces join to a
    // blank, 1.2 and a line break, and the blank and the break are gone from the finished value.
    for (const char* piece : {" 1", ".", "2", "\n"}) {
        parser.characters(piece);
    }
    parser.elementEnd("version");
    parser.elementEnd("item");
    EXPECT_EQ(std::move(parser).appcast(), ZUQAppcast(nullopt, {Entry("1.2", nullopt, nullopt)}));
}

struct Malformed {
    friend void PrintTo(const Malformed& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::string bytes;
    // The code is stored and not its text, so that the test follows the wording of whichever Expat
    // it is linked with.
    XML_Error error;
};

class MalformedAppcast : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedAppcast, is_unavailable_with_the_xml_parsers_message) {
    // Calls the policy directly, since parsed() would record the expected error as a failure.
    auto result = ZUQAppcastPolicy::parseAppcast(GetParam().bytes);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              ZUQUpdaterError::appcastUnavailable(XML_ErrorString(GetParam().error)));
    // The description shown to the user is a fixed prefix followed by the parser's message, so
    // both parts are checked.
    EXPECT_EQ(result.error().errorDescription(),
              std::string("更新を確認できません: ") + XML_ErrorString(GetParam().error));
}

// Input that stops inside an open element gives the same error as no input at all: in both cases
// the document has ended without a complete root element. In the bad_utf8 row, the hex escape ends
// at the following angle bracket because that is not a hex digit. A letter from a to f there would
// be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedAppcast,
    testing::Values(
        Malformed{"empty", "", XML_ERROR_NO_ELEMENTS},
        Malformed{"not_xml", "HTTP 200 OK", XML_ERROR_SYNTAX},
        Malformed{"unclosed", "<rss><channel><item>", XML_ERROR_NO_ELEMENTS},
        Malformed{"mismatched", "<rss><item></rss>", XML_ERROR_TAG_MISMATCH},
        // Entries read before the error are dropped with the rest.
        Malformed{"error_after_entries",
                  feed(R"(<item><enclosure zuq:version="1"/></item>)") + "<trailing/>",
                  XML_ERROR_JUNK_AFTER_DOC_ELEMENT},
        Malformed{"undefined_entity", "<rss><item><version>&nope;</version></item></rss>",
                  XML_ERROR_UNDEFINED_ENTITY},
        Malformed{"bad_utf8", "<rss><version>\xff</version></rss>", XML_ERROR_INVALID_TOKEN},
        Malformed{"duplicate_attribute",
                  R"(<rss><item><enclosure zuq:version="1" zuq:version="2"/></item></rss>)",
                  XML_ERROR_DUPLICATE_ATTRIBUTE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppcastParser, expands_internal_entities_but_never_loads_external_ones) {
    // The entity is declared inside the document itself, so its value 1.5 takes the place of the
    // reference and is captured like ordinary text.
    auto internal = ZUQAppcastPolicy::parseAppcast(
        R"(<!DOCTYPE rss [<!ENTITY v "1.5">]><rss><item><version>&v;</version></item></rss>)");
    ASSERT_TRUE(internal) << internal.error().errorDescription();
    EXPECT_EQ(*internal, ZUQAppcast(nullopt, {Entry("1.5", nullopt, nullopt)}));

    // The address names the fixture that the first test reads, so a load would find a real file.
    // ZUQ_UPDATER_FIXTURES has to be a string literal here, because it is joined to its neighbours
    // at compile time.
    auto external = ZUQAppcastPolicy::parseAppcast(
        "<!DOCTYPE rss [<!ENTITY v SYSTEM \"file://" ZUQ_UPDATER_FIXTURES
        "/appcast.xml\">]>"
        "<rss><item><version>&v;</version></item></rss>");
    // The reference is passed over and is not an error. The version element then has no text, and
    // an item without a version gives no entry.
    ASSERT_TRUE(external) << external.error().errorDescription();
    EXPECT_EQ(*external, ZUQAppcast(nullopt, {}));
}

TEST(AppcastParser, refuses_an_entity_expansion_bomb_quickly) {
    // The innermost entity is 19 characters long. Each further level repeats the one before it ten
    // times, so a1 stands for 190 characters and a11 for 19 times 10 to the 11th, about 1.9
    // terabytes. The document itself stays under a kilobyte.
    std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE rss [<!ENTITY a0 "1.0.0.0.0.0.0.0.0.0">)";
    for (int i = 1; i < 12; ++i) {
        std::string prev = "&a" + std::to_string(i - 1) + ";";
        std::string ten;
        for (int k = 0; k < 10; ++k) {
            ten += prev;
        }
        bomb += "<!ENTITY a" + std::to_string(i) + " \"" + ten + "\">";
    }
    bomb += "]><rss><item><version>&a11;</version></item></rss>";
    auto result = ZUQAppcastPolicy::parseAppcast(bomb);
    ASSERT_FALSE(result);
    // Expat compares the amount of expanded data with the size of the input and gives up when the
    // ratio grows too large. This error shows that the limit ended the parse, and not a shortage
    // of memory.
    EXPECT_EQ(result.error(), ZUQUpdaterError::appcastUnavailable(
                                  XML_ErrorString(XML_ERROR_AMPLIFICATION_LIMIT_BREACH)));
}

TEST(AppcastParser, reads_feeds_larger_than_one_piece_and_deeply_nested_items) {
    std::string items;
    for (int i = 0; i < 60000; ++i) {
        items += "<item><enclosure zuq:version=\"" + std::to_string(i) + "\"/></item>";
    }
    // Guards the test's own premise. An item takes 40 bytes plus its number, 2,688,890 bytes in
    // all, against the 2,097,152 required. Shorter items or a smaller count could drop below that
    // unnoticed.
    ASSERT_GT(items.size(), 2u << 20);
    auto many = parsed(feed(items));
    ASSERT_EQ(many.entries.size(), 60000u);
    // The last entry shows that the end of the input was read and that the order held across the
    // pieces.
    EXPECT_EQ(many.entries.back().version, "59999");

    std::string nested;
    for (int i = 0; i < 100000; ++i) {
        nested += "<item>";
    }
    // The version is set at depth 100,000 and has to survive 99,999 inner item ends, because the
    // outermost end is the one that makes the entry. Such depth would also strain code that used a
    // stack frame for each level.
    nested += "<version>deep</version>";
    for (int i = 0; i < 100000; ++i) {
        nested += "</item>";
    }
    EXPECT_EQ(parsed(feed(nested)), ZUQAppcast(nullopt, {Entry("deep", nullopt, nullopt)}));
}

}  // namespace
}  // namespace zuq::updater
