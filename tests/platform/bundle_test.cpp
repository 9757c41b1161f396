/*
 * Checks Bundle::at on a fixture bundle and on bundles written into a temporary folder: which
 * Info.plist values come back as strings, and which plists are refused. Bundle::main depends on
 * the running program, so its positive case copies a small probe into a bundle and reads what the
 * probe prints. The case outside a bundle asks both the probe where it was built and the test
 * process itself.
 */
#include "platform/bundle/bundle.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <ostream>
#include <string>

#include "tests/support/info_plist.hpp"
#include "tests/support/temp_dir.hpp"

namespace zuq::platform {
namespace {

namespace fs = std::filesystem;

const fs::path kHost = fs::path(ZUQ_UPDATER_FIXTURES) / "Host.app";

fs::path writeBundle(const test::TempDir& dir, const std::string& plist) {
    return test::writeBundle(dir / "App.app", plist);
}

// The body goes in unescaped, so callers pass finished plist markup.
std::string dictionary(const std::string& body) {
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + body + "</dict></plist>";
}

TEST(Bundle, reads_the_string_values_of_a_real_info_plist) {
    auto bundle = Bundle::at(kHost);
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->bundlePath(), kHost);
    EXPECT_EQ(bundle->infoString("CFBundleShortVersionString"), "1.4.0");
    EXPECT_EQ(bundle->infoString("ZUQFeedURL"), "https://updates.zuq.dev/stable/appcast.xml");
    // XML allows no bare ampersand here, so the plist must escape it; the match shows that it
    // comes back decoded.
    EXPECT_EQ(bundle->infoString("NSHumanReadableCopyright"), "© ZUQ & contributors");
    EXPECT_EQ(bundle->executablePath(), kHost / "Contents" / "MacOS" / "Host");
}

TEST(Bundle, skips_values_that_are_not_strings_and_everything_nested) {
    auto bundle = Bundle::at(kHost);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->infoString("LSRequiresNativeExecution"), std::nullopt);  // <true/>
    EXPECT_EQ(bundle->infoString("LSMinimumSystemVersion"), std::nullopt);     // <integer>
    EXPECT_EQ(bundle->infoString("CFBundleDocumentTypes"), std::nullopt);      // <array>
    EXPECT_EQ(bundle->infoString("CFBundleTypeName"), std::nullopt);           // inside the array
    EXPECT_EQ(bundle->infoString("Missing"), std::nullopt);
}

TEST(Bundle, a_string_after_a_value_of_another_kind_belongs_to_no_key) {
    test::TempDir dir;
    // The integer uses up key a, so "x" has no key left to belong to. Key c sits inside b's
    // dictionary and is skipped with it. Key d appears twice, first empty and then "last", and the
    // later value wins.
    auto bundle = Bundle::at(writeBundle(
        dir, dictionary("<key>a</key><integer>1</integer><string>x</string>"
                        "<key>b</key><dict><key>c</key><string>y</string></dict>"
                        "<key>d</key><string></string><key>d</key><string>last</string>")));
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->infoString("a"), std::nullopt);
    EXPECT_EQ(bundle->infoString("b"), std::nullopt);
    EXPECT_EQ(bundle->infoString("c"), std::nullopt);
    EXPECT_EQ(bundle->infoString("d"), "last");
    // This plist names no executable, so there is no path rather than a guessed one.
    EXPECT_EQ(bundle->executablePath(), std::nullopt);
}

TEST(Bundle, never_loads_an_external_entity) {
    test::TempDir dir;
    // The target really exists, so the empty value below can't be explained by a missing file.
    std::ofstream(dir / "secret") << "secret";
    std::string plist = "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY x SYSTEM \"file://" +
                        (dir / "secret").string() +
                        "\">]><plist><dict><key>k</key><string>&x;</string></dict></plist>";
    auto bundle = Bundle::at(writeBundle(dir, plist));
    ASSERT_TRUE(bundle) << bundle.error();
    EXPECT_EQ(bundle->infoString("k"), "");
}

struct BrokenCase {
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its
    // raw bytes.
    friend void PrintTo(const BrokenCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    const char* plist;  // null: no Info.plist at all
};

class BrokenBundle : public testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenBundle, is_refused_with_a_description) {
    test::TempDir dir;
    fs::path bundle = dir / "App.app";
    // With a null plist not even the App.app folder is created; an empty string still writes a
    // file, one with no content.
    if (GetParam().plist) {
        bundle = writeBundle(dir, GetParam().plist);
    }
    auto result = Bundle::at(bundle);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("Info.plist"), std::string::npos) << result.error();
}

// The last two cases are well-formed XML of the wrong shape: one lacks the plist root, the other
// holds an array where the dictionary belongs. The names become part of the test names, so they
// must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, BrokenBundle,
    testing::Values(BrokenCase{"missing", nullptr}, BrokenCase{"empty", ""},
                    BrokenCase{"not_xml", "CFBundleExecutable = Host;"},
                    BrokenCase{"unclosed", "<plist><dict><key>a</key><string>b</string></dict>"},
                    BrokenCase{"not_a_plist", "<dict><key>a</key><string>b</string></dict>"},
                    BrokenCase{"array_at_top", "<plist><array><string>b</string></array></plist>"}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs `program` and returns the first line it prints.
std::string firstLine(const fs::path& program) {
    std::array<char, 4096> line{};
    FILE* out = ::popen(program.c_str(), "r");
    if (out == nullptr) {
        // Returned as text so that the caller's comparison fails and shows the reason.
        return "popen failed";
    }
    // A program that prints nothing makes fgets return null, which becomes an empty string.
    std::string text = std::fgets(line.data(), line.size(), out) ? line.data() : "";
    ::pclose(out);
    if (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

TEST(Bundle, main_is_the_bundle_around_the_running_executable) {
    test::TempDir dir;
    fs::path app = dir / "Host.app";
    fs::create_directories(app / "Contents" / "MacOS");
    fs::copy_file(kHost / "Contents" / "Info.plist", app / "Contents" / "Info.plist");
    // The probe is copied because its own location decides the answer; copy_file keeps the
    // permission bits, so the copy can still be run.
    fs::copy_file(ZUQ_BUNDLE_MAIN_PROBE, app / "Contents" / "MacOS" / "Host");
    EXPECT_EQ(firstLine(app / "Contents" / "MacOS" / "Host"), app.string() + " 1.4.0");
}

TEST(Bundle, main_is_none_outside_a_bundle) {
    EXPECT_EQ(firstLine(ZUQ_BUNDLE_MAIN_PROBE), "none");
    EXPECT_EQ(Bundle::main().has_value(), false);
}

}  // namespace
}  // namespace zuq::platform
