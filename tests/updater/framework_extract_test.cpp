#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>

#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixtures.hpp"
#include "updater/framework/extract.hpp"

namespace zuq::update_framework {
namespace {

namespace fs = std::filesystem;
using test::ArchiveEntry;
using test::ArchiveFormat;
using Type = ArchiveEntry::Type;

// Extraction changes the calling thread's working directory, so tests run it on a thread of its
// own, as the updater does.
std::expected<void, std::string> extractOnThread(const fs::path& archive, const fs::path& staging,
                                                 bool cancelled = false) {
    std::atomic<bool> cancel{cancelled};
    return std::async(std::launch::async, [&] { return extractArchive(archive, staging, cancel); })
        .get();
}

// Every path under `root`, relative, sorted.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        paths.push_back(fs::relative(entry.path(), root).string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

struct Extraction : ::testing::Test {
    test::TempDir dir;
    fs::path outside = dir / "outside";
    fs::path staging = dir / "outside" / "staging";
    fs::path archive = dir / "archive";

    void SetUp() override { fs::create_directories(staging); }

    void write(const std::vector<ArchiveEntry>& entries,
               ArchiveFormat format = ArchiveFormat::tarGz) {
        std::ofstream(archive, std::ios::binary) << test::makeArchive(entries, format);
    }
};

class ExtractionFormats : public Extraction, public ::testing::WithParamInterface<ArchiveFormat> {};

TEST_P(ExtractionFormats, unpacks_an_application_with_its_modes_and_inner_links) {
    test::Application application;
    auto entries = test::applicationEntries("Zuq.app", application);
    entries.push_back({"Zuq.app/Contents/Resources", Type::directory, "", 0755});
    entries.push_back({"Zuq.app/Contents/Resources/Current", Type::symlink, "../MacOS", 0777});
    entries.push_back({"Zuq.app/Contents/Resources/tool", Type::file, "x", 04755});
    write(entries, GetParam());
    const fs::path cwd = fs::current_path();

    ASSERT_TRUE(extractOnThread(archive, staging)) << extractOnThread(archive, staging).error();

    EXPECT_EQ(fs::current_path(), cwd);  // the process keeps its working directory
    const fs::path app = staging / "Zuq.app";
    EXPECT_EQ(test::readFile(app / "Contents/Info.plist"), test::applicationPlist(application));
    EXPECT_EQ(test::readFile(app / "Contents/MacOS/Zuq"), test::executableScript(application));
    EXPECT_EQ(::access((app / "Contents/MacOS/Zuq").c_str(), X_OK), 0);
    EXPECT_EQ(fs::read_symlink(app / "Contents/Resources/Current"), "../MacOS");
    struct stat tool {};
    ASSERT_EQ(::stat((app / "Contents/Resources/tool").c_str(), &tool), 0);
    EXPECT_EQ(tool.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u);  // no set-user-id from archives
}

INSTANTIATE_TEST_SUITE_P(Formats, ExtractionFormats,
                         ::testing::Values(ArchiveFormat::tarGz, ArchiveFormat::tarXz,
                                           ArchiveFormat::zip),
                         [](const auto& info) {
                             switch (info.param) {
                                 case ArchiveFormat::tarGz:
                                     return std::string("tar_gz");
                                 case ArchiveFormat::tarXz:
                                     return std::string("tar_xz");
                                 case ArchiveFormat::zip:
                                     return std::string("zip");
                             }
                             return std::string();
                         });

struct HostileCase {
    const char* name;
    std::vector<ArchiveEntry> entries;
};

class HostileArchives : public Extraction, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileArchives, are_refused_and_write_nothing_outside_the_staging_folder) {
    std::vector<ArchiveEntry> entries{{"App", Type::directory, "", 0755},
                                      {"App/sub", Type::directory, "", 0755}};
    entries.insert(entries.end(), GetParam().entries.begin(), GetParam().entries.end());
    write(entries);
    const auto before = listing(dir.path());

    const auto result = extractOnThread(archive, staging);

    EXPECT_FALSE(result);
    for (const auto& path : listing(dir.path())) {
        const bool known = std::find(before.begin(), before.end(), path) != before.end();
        EXPECT_TRUE(known || path.starts_with("outside/staging")) << path;
    }
    EXPECT_FALSE(fs::exists(dir / "evil"));
    EXPECT_FALSE(fs::exists(outside / "evil"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileArchives,
    ::testing::Values(
        HostileCase{"dot_dot_entry", {{"../evil", Type::file, "x"}}},
        HostileCase{"dot_dot_inside_a_path", {{"App/sub/../../../evil", Type::file, "x"}}},
        HostileCase{"absolute_path", {{"/tmp/zuq-update-test-evil", Type::file, "x"}}},
        HostileCase{"symlink_to_an_absolute_path", {{"App/etc", Type::symlink, "/etc"}}},
        HostileCase{"symlink_climbing_out", {{"App/sub/up", Type::symlink, "../../.."}}},
        HostileCase{"symlink_climbing_through_another_link",
                    {{"App/sub/u", Type::symlink, ".."}, {"App/v", Type::symlink, "sub/u/../.."}}},
        HostileCase{"file_written_through_a_symlink",
                    {{"App/link", Type::symlink, "sub"}, {"App/link/evil", Type::file, "x"}}},
        HostileCase{"hard_link_to_outside", {{"App/hard", Type::hardlink, "../evil"}}},
        HostileCase{"hard_link_to_an_absolute_path", {{"App/hard", Type::hardlink, "/etc/passwd"}}},
        HostileCase{"symlink_climbing_to_the_staging_folder", {{"App/sub/up", Type::symlink, "../.."}}},
        HostileCase{"symlink_beside_the_application", {{"up", Type::symlink, "App"}}},
        HostileCase{"hard_link_to_a_link_that_climbs_from_its_shallower_place",
                    {{"App/sub/l", Type::symlink, ".."}, {"App/esc", Type::hardlink, "App/sub/l"}}},
        HostileCase{"hard_link_through_a_hard_link_to_a_link",
                    {{"App/sub/l", Type::symlink, ".."},
                     {"App/sub/h", Type::hardlink, "App/sub/l"},
                     {"App/esc", Type::hardlink, "App/sub/h"}}},
        HostileCase{"fifo", {{"App/pipe", Type::fifo, ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Extraction, a_later_entry_of_the_same_name_replaces_a_link_and_never_writes_through_it) {
    write({{"App", Type::directory, "", 0755},
           {"App/sub", Type::directory, "", 0755},
           {"App/alias", Type::symlink, "sub"},
           {"App/alias", Type::file, "content"}});
    extractOnThread(archive, staging);
    EXPECT_TRUE(fs::is_empty(staging / "App/sub"));
}

TEST_F(Extraction, corrupt_empty_and_cancelled_extractions_fail) {
    std::ofstream(archive, std::ios::binary) << "this is not an archive at all";
    EXPECT_FALSE(extractOnThread(archive, staging));

    write({});
    EXPECT_FALSE(extractOnThread(archive, staging));

    write(test::applicationEntries("Zuq.app", {}));
    auto truncated = test::readFile(archive);
    truncated.resize(truncated.size() / 2);
    std::ofstream(archive, std::ios::binary | std::ios::trunc) << truncated;
    EXPECT_FALSE(extractOnThread(archive, staging));

    fs::remove_all(staging);
    fs::create_directory(staging);
    write(test::applicationEntries("Zuq.app", {}));
    EXPECT_FALSE(extractOnThread(archive, staging, true));
    EXPECT_FALSE(extractOnThread(dir / "missing", staging));
}

// The extracted tree itself, whatever the archive's entries said: every link, followed through
// the links it meets, stays beneath the application folder.
struct TreeCase {
    const char* name;
    std::function<void(const fs::path& app)> make;
    bool accepted;
};

class ExtractedTree : public ::testing::TestWithParam<TreeCase> {};

TEST_P(ExtractedTree, every_link_resolves_beneath_the_application_folder) {
    test::TempDir dir;
    const fs::path app = dir / "outer" / "App";
    fs::create_directories(app / "Contents/MacOS");
    GetParam().make(app);
    const auto checked = checkLinksBeneath(app);
    EXPECT_EQ(checked.has_value(), GetParam().accepted)
        << (checked ? std::string("accepted") : checked.error());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExtractedTree,
    ::testing::Values(
        TreeCase{"no_links", [](const fs::path&) {}, true},
        TreeCase{"links_inside",
                 [](const fs::path& app) {
                     fs::create_symlink("MacOS", app / "Contents/Current");
                     fs::create_symlink("../..", app / "Contents/MacOS/top");
                     fs::create_symlink("Current/../Info.plist", app / "Contents/info");
                 },
                 true},
        TreeCase{"a_link_to_a_missing_name_inside",
                 [](const fs::path& app) { fs::create_symlink("gone", app / "Contents/l"); },
                 true},
        TreeCase{"absolute", [](const fs::path& app) { fs::create_symlink("/", app / "root"); },
                 false},
        TreeCase{"climbing_to_the_folder_holding_it",
                 [](const fs::path& app) { fs::create_symlink("../..", app / "Contents/up"); },
                 false},
        TreeCase{"climbing_through_another_link",
                 [](const fs::path& app) {
                     fs::create_symlink("../..", app / "Contents/MacOS/top");
                     fs::create_symlink("MacOS/top/..", app / "Contents/chain");
                 },
                 false},
        TreeCase{"hard_link_to_a_link_at_a_shallower_place",
                 [](const fs::path& app) {
                     fs::create_symlink("../..", app / "Contents/MacOS/top");
                     ASSERT_EQ(::link((app / "Contents/MacOS/top").c_str(),
                                      (app / "Contents/esc").c_str()),
                               0);
                 },
                 false},
        TreeCase{"a_loop",
                 [](const fs::path& app) {
                     fs::create_symlink("b", app / "a");
                     fs::create_symlink("a", app / "b");
                 },
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractionNames, a_link_may_climb_only_with_leading_dot_dots_and_only_as_deep_as_it_is) {
    EXPECT_TRUE(linkStaysInside("App/Contents/Current", "../MacOS/Zuq"));
    EXPECT_TRUE(linkStaysInside("App/a", "b/./c"));
    EXPECT_TRUE(linkStaysInside("App/sub/a", ".."));
    EXPECT_TRUE(linkStaysInside("App/a", "."));
    EXPECT_FALSE(linkStaysInside("App/a", ".."));  // the folder that holds the application
    EXPECT_FALSE(linkStaysInside("App/a", "../.."));
    EXPECT_FALSE(linkStaysInside("a", "App"));  // beside the application, in no application
    EXPECT_FALSE(linkStaysInside("App/a", "b/../c"));
    EXPECT_FALSE(linkStaysInside("App/a", "/App/b"));
    EXPECT_FALSE(linkStaysInside("App/a", ""));
    EXPECT_FALSE(linkStaysInside("../a", "b"));
    EXPECT_TRUE(isContainedPath("App/./x"));
    EXPECT_FALSE(isContainedPath("App/../x"));
    EXPECT_FALSE(isContainedPath("/App"));
    EXPECT_FALSE(isContainedPath(""));
}

}  // namespace
}  // namespace zuq::update_framework
