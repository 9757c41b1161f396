/*
 * Tests the two update channels and how the chosen one is read from disk. The raw values must
 * match exactly, while the text of the stored file is trimmed first and then has to be one of
 * them. Tests write ZUQ/update-channel below an Application Support folder and ask stored() for
 * the result, mostly through a file manager bound to a temporary folder, and once through the
 * default one with HOME changed.
 */
#include "updater/ZUQUpdateChannel.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <ostream>
#include <string>
#include <unordered_set>

#include "tests/support/fixed_file_manager.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace zuq::updater {

void PrintTo(ZUQUpdateChannel channel, std::ostream* os) {
    *os << channel.rawValue();
}

namespace {

namespace fs = std::filesystem;

TEST(UpdateChannel, raw_values_match_exactly_and_cases_come_stable_then_beta) {
    EXPECT_EQ(ZUQUpdateChannel::stable.rawValue(), "stable");
    EXPECT_EQ(ZUQUpdateChannel::beta.rawValue(), "beta");
    EXPECT_EQ(ZUQUpdateChannel::fromRawValue("beta"), ZUQUpdateChannel::beta);
    EXPECT_EQ(ZUQUpdateChannel::fromRawValue("stable"), ZUQUpdateChannel::stable);
    // Neither case nor blanks are forgiven here: trimming belongs to stored().
    EXPECT_EQ(ZUQUpdateChannel::fromRawValue("Beta"), std::nullopt);
    EXPECT_EQ(ZUQUpdateChannel::fromRawValue(" beta"), std::nullopt);
    EXPECT_EQ(ZUQUpdateChannel::fromRawValue(""), std::nullopt);
    auto all = ZUQUpdateChannel::allCases();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], ZUQUpdateChannel::stable);
    EXPECT_EQ(all[1], ZUQUpdateChannel::beta);
    // Building the set needs a hash for the channel type, and its size shows that the two stay
    // distinct keys.
    std::unordered_set<ZUQUpdateChannel> set(all.begin(), all.end());
    EXPECT_EQ(set.size(), 2u);
}

// A file manager whose Application Support folder is a temporary one.
struct TempFileManager {
    // Must come before files, which is built from its path.
    test::TempDir dir;
    test::FixedFileManager files{dir.path()};
};

struct Stored {
    friend void PrintTo(const Stored& c, std::ostream* os) { *os << c.name; }
    const char* name;
    // A std::string, so that a row can hold a null character as content.
    std::string content;
    std::optional<ZUQUpdateChannel> channel;
};

class StoredChannel : public testing::TestWithParam<Stored> {};

TEST_P(StoredChannel, is_the_trimmed_file_text_when_it_is_exactly_a_raw_value) {
    TempFileManager files;
    fs::create_directories(files.dir / "ZUQ");
    // Binary mode writes the bytes of the row unchanged, line ends included. The stream is a
    // temporary, so it is flushed and closed at the end of this statement, before stored() reads
    // the file.
    std::ofstream(files.dir / "ZUQ" / "update-channel", std::ios::binary) << GetParam().content;
    EXPECT_EQ(ZUQUpdateChannel::stored(files.files), GetParam().channel);
}

// Trimming covers Unicode spaces as well, such as the ideographic space and the no-break space. A
// null is not a blank, so beta followed by one matches no raw value.
INSTANTIATE_TEST_SUITE_P(
    Table, StoredChannel,
    testing::Values(Stored{"beta_with_line_break", "beta\n", ZUQUpdateChannel::beta},
                    Stored{"stable", "stable", ZUQUpdateChannel::stable},
                    Stored{"blanks_and_crlf", " \t stable \r\n", ZUQUpdateChannel::stable},
                    Stored{"unicode_spaces", "\u3000beta\u00a0\u2028", ZUQUpdateChannel::beta},
                    Stored{"capital", "Beta", std::nullopt},
                    Stored{"text_after", "beta x", std::nullopt},
                    Stored{"two_lines", "beta\nbeta\n", std::nullopt},
                    Stored{"empty", "", std::nullopt}, Stored{"only_blanks", " \n", std::nullopt},
                    Stored{"not_utf8", "beta\xff", std::nullopt},
                    Stored{"nul_inside", std::string("beta\0", 5), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StoredChannel, is_none_for_a_missing_file_or_a_folder_in_its_place) {
    TempFileManager files;
    EXPECT_EQ(ZUQUpdateChannel::stored(files.files), std::nullopt);
    // The path now exists but is a folder, which must count as no stored channel, just like the
    // missing file above.
    fs::create_directories(files.dir / "ZUQ" / "update-channel");
    EXPECT_EQ(ZUQUpdateChannel::stored(files.files), std::nullopt);
}

TEST(StoredChannel, is_read_from_home_by_the_default_file_manager) {
    test::TempDir home;
    fs::create_directories(home / "Library" / "Application Support" / "ZUQ");
    std::ofstream(home / "Library" / "Application Support" / "ZUQ" / "update-channel") << "beta\n";
    {
        // The block limits the changed HOME to this check, so the next one starts without it.
        test::ScopedEnv env("HOME", home.path().c_str());
        EXPECT_EQ(ZUQUpdateChannel::stored(platform::FileManager::defaultManager()),
                  ZUQUpdateChannel::beta);
    }
    test::ScopedEnv env("HOME", nullptr);
    EXPECT_EQ(ZUQUpdateChannel::stored(platform::FileManager::defaultManager()), std::nullopt);
}

}  // namespace
}  // namespace zuq::updater
