/*
 * Checks how an update marker is stored as a JSON file: the exact bytes written, which texts are
 * accepted back, and what stays on disk when a step fails. Tables drive the byte, read, far-date
 * and oversized cases, and single tests cover locations, folders, removal and a reader running
 * beside a writer. Cases that need a file use a fresh temporary folder, so they share only the
 * constant markers and the JSON text below. A refused or absent file shows up as an empty optional
 * from read, while a failed write hands back an error.
 */
#include "updater/ZUQUpdateMarker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <thread>

#include "tests/support/read_file.hpp"
#include "tests/support/fixed_file_manager.hpp"
#include "tests/support/peak_memory.hpp"
#include "tests/support/temp_dir.hpp"

namespace zuq::updater {

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the marker's own
// namespace and outside the unnamed one below. An absent optional prints as "-", and checkedAt
// prints as a raw count of clock ticks since 1970, not as a date.
void PrintTo(const ZUQUpdateMarker& m, std::ostream* os) {
    *os << "{" << m.version << " " << m.channel.rawValue() << " ready=" << m.ready
        << " restarting=" << m.restarting << " updated=" << m.updated
        << " minimum=" << m.minimumSafeVersion.value_or("-") << " checkedAt="
        << (m.checkedAt ? std::to_string(m.checkedAt->time_since_epoch().count()) : "-") << "}";
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using std::nullopt;

// 2025-01-31T09:30:00Z
const system_clock::time_point kCheckedAt = sys_days(2025y / January / 31) + 9h + 30min;

// Baseline with both optional fields set. It is const, so tests that need a variation copy it and
// change one field.
const ZUQUpdateMarker kDownloaded("1.4.0", ZUQUpdateChannel::stable, true, false, false, "1.2.0",
                                  kCheckedAt);

std::string contents(const fs::path& file) {
    return test::readFile(file);
}

// Binary mode keeps line breaks and odd bytes exactly as given. The stream is a temporary that
// closes at the end of the statement, so the file is complete before the caller reads it.
void put(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

struct Bytes {
    friend void PrintTo(const Bytes& c, std::ostream* os) { *os << c.name; }
    // Also becomes the suffix of the test's name, so it must be unique within its table and hold
    // only ASCII letters, digits and underscores. The same goes for the other tables that name
    // their cases this way.
    const char* name;
    ZUQUpdateMarker marker;
    std::string json;
};

class MarkerBytes : public testing::TestWithParam<Bytes> {};

// The whole file is compared as one string, so a changed key order, an added blank or a trailing
// line break fails even though the marker would still read back equal.
TEST_P(MarkerBytes, are_compact_json_with_sorted_keys_and_read_back_equal) {
    test::TempDir dir;
    const fs::path file = dir / "update.json";
    ASSERT_TRUE(GetParam().marker.write(file));
    EXPECT_EQ(contents(file), GetParam().json);
    EXPECT_EQ(ZUQUpdateMarker::read(file), GetParam().marker);
}

// An absent optional loses its key, while an empty minimumSafeVersion is kept as "". Quotes and
// line breaks are escaped, but β and the slash go out as they are. The last case lies one second
// before the epoch: its day has to be rounded down to 1969-12-31, since rounding towards zero
// would land on 1970-01-01 with a negative time of day.
INSTANTIATE_TEST_SUITE_P(
    Table, MarkerBytes,
    testing::Values(
        Bytes{"downloaded", kDownloaded,
              R"({"channel":"stable","checkedAt":"2025-01-31T09:30:00Z","minimumSafeVersion":)"
              R"("1.2.0","ready":true,"restarting":false,"updated":false,"version":"1.4.0"})"},
        Bytes{
            "optionals_left_out",
            ZUQUpdateMarker("1.0", ZUQUpdateChannel::beta, false, true, true, nullopt, nullopt),
            R"({"channel":"beta","ready":false,"restarting":true,"updated":true,"version":"1.0"})"},
        Bytes{"text_escaped_as_json",
              ZUQUpdateMarker("1.0 \"β\"\n/", ZUQUpdateChannel::beta, false, false, false, "",
                              sys_days(1970y / January / 1)),
              R"({"channel":"beta","checkedAt":"1970-01-01T00:00:00Z","minimumSafeVersion":"",)"
              R"("ready":false,"restarting":false,"updated":false,"version":"1.0 \"β\"\n/"})"},
        Bytes{"date_before_1970",
              ZUQUpdateMarker("1", ZUQUpdateChannel::stable, false, false, false, nullopt,
                              sys_days(1969y / December / 31) + 23h + 59min + 59s),
              R"({"channel":"stable","checkedAt":"1969-12-31T23:59:59Z","ready":false,)"
              R"("restarting":false,"updated":false,"version":"1"})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MarkerDate, a_fraction_of_a_second_is_dropped_so_the_marker_read_back_differs) {
    test::TempDir dir;
    ZUQUpdateMarker marker = kDownloaded;
    // One millisecond short of the next second, so rounding instead of cutting would write
    // 09:30:01 and fail the search below.
    marker.checkedAt = kCheckedAt + 999ms;
    ASSERT_TRUE(marker.write(dir / "update.json"));
    EXPECT_NE(contents(dir / "update.json").find("\"checkedAt\":\"2025-01-31T09:30:00Z\""),
              std::string::npos);
    auto back = ZUQUpdateMarker::read(dir / "update.json");
    ASSERT_TRUE(back);
    EXPECT_NE(*back, marker);
    // The marker read back carries the whole second 09:30:00, which is the baseline's own time.
    EXPECT_EQ(*back, kDownloaded);
}

struct Read {
    friend void PrintTo(const Read& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::string json;
    // Empty means that read must refuse the text.
    std::optional<ZUQUpdateMarker> marker;
};

class MarkerRead : public testing::TestWithParam<Read> {};

TEST_P(MarkerRead, accepts_only_a_marker_with_its_required_keys_and_types) {
    test::TempDir dir;
    put(dir / "update.json", GetParam().json);
    EXPECT_EQ(ZUQUpdateMarker::read(dir / "update.json"), GetParam().marker);
}

// Holds the members without the outer braces, so a case can append further keys, add white space
// or leave out the closing brace.
const std::string kRequired =
    R"("channel":"stable","ready":true,"restarting":false,"updated":false,"version":"1.4.0")";
// What kRequired reads as when no optional key adds a value.
const ZUQUpdateMarker kPlain("1.4.0", ZUQUpdateChannel::stable, true, false, false, nullopt,
                             nullopt);

Read readCase(const char* name, const std::string& json, std::optional<ZUQUpdateMarker> marker) {
    return Read{name, json, std::move(marker)};
}

// A null optional counts as absent, but one of the wrong type voids the whole marker instead of
// just being dropped. Dates must have the exact form with T, whole seconds and Z: 2025-02-29 is
// refused because 2025 has no leap day, while 2024-02-29 is accepted. The not_utf8 case ends in an
// ordinary literal because \xff would stay four plain characters inside a raw one.
INSTANTIATE_TEST_SUITE_P(
    Table, MarkerRead,
    testing::Values(
        readCase("nulls_read_as_absent",
                 "{" + kRequired + R"(,"minimumSafeVersion":null,"checkedAt":null})", kPlain),
        readCase("extra_keys_ignored_and_any_key_order",
                 R"({"version":"1.4.0","extra":[1,2],"updated":false,"restarting":false,)"
                 R"("ready":true,"channel":"stable"})",
                 kPlain),
        readCase("white_space_allowed", "\n{ " + kRequired + " }\n", kPlain),
        readCase("channel_unknown",
                 R"({"channel":"nightly","ready":true,"restarting":false,)"
                 R"("updated":false,"version":"1.4.0"})",
                 nullopt),
        readCase("channel_in_capitals",
                 R"({"channel":"Stable","ready":true,"restarting":false,)"
                 R"("updated":false,"version":"1.4.0"})",
                 nullopt),
        readCase("updated_missing",
                 R"({"channel":"stable","ready":true,"restarting":false,"version":"1.4.0"})",
                 nullopt),
        readCase("version_missing",
                 R"({"channel":"stable","ready":true,"restarting":false,"updated":false})",
                 nullopt),
        readCase("ready_as_a_number",
                 R"({"channel":"stable","ready":1,"restarting":false,)"
                 R"("updated":false,"version":"1.4.0"})",
                 nullopt),
        readCase("version_as_a_number",
                 R"({"channel":"stable","ready":true,"restarting":false,)"
                 R"("updated":false,"version":1.4})",
                 nullopt),
        readCase("minimum_as_a_number", "{" + kRequired + R"(,"minimumSafeVersion":1})", nullopt),
        readCase("date_with_fraction",
                 "{" + kRequired + R"(,"checkedAt":"2025-01-31T09:30:00.5Z"})", nullopt),
        readCase("date_with_offset",
                 "{" + kRequired + R"(,"checkedAt":"2025-01-31T09:30:00+00:00"})", nullopt),
        readCase("date_not_in_the_calendar",
                 "{" + kRequired + R"(,"checkedAt":"2025-02-29T09:30:00Z"})", nullopt),
        readCase("date_hour_24", "{" + kRequired + R"(,"checkedAt":"2025-01-31T24:00:00Z"})",
                 nullopt),
        readCase("date_without_t", "{" + kRequired + R"(,"checkedAt":"2025-01-31 09:30:00Z"})",
                 nullopt),
        readCase("date_as_a_number", "{" + kRequired + R"(,"checkedAt":760000000})", nullopt),
        readCase("date_on_leap_day", "{" + kRequired + R"(,"checkedAt":"2024-02-29T00:00:01Z"})",
                 ZUQUpdateMarker("1.4.0", ZUQUpdateChannel::stable, true, false, false, nullopt,
                                 sys_days(2024y / February / 29) + 1s)),
        readCase("array", "[" + kRequired + "]", nullopt), readCase("empty", "", nullopt),
        readCase("truncated", "{" + kRequired, nullopt),
        readCase("not_utf8",
                 R"({"channel":"stable","ready":true,"restarting":false,)"
                 "\"updated\":false,\"version\":\"1\xff\"}",
                 nullopt)),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MarkerRead, gives_nothing_without_location_file_or_for_a_folder) {
    test::TempDir dir;
    EXPECT_EQ(ZUQUpdateMarker::read(nullopt), nullopt);
    EXPECT_EQ(ZUQUpdateMarker::read(dir / "update.json"), nullopt);
    // The path now exists but is no regular file, so a check for existence alone would not be
    // enough.
    fs::create_directory(dir / "update.json");
    EXPECT_EQ(ZUQUpdateMarker::read(dir / "update.json"), nullopt);
}

TEST(MarkerWrite, creates_missing_folders_and_replaces_the_old_file_leaving_nothing_else) {
    test::TempDir dir;
    // Three levels are missing here, and the first write has to create them all.
    const fs::path file = dir / "a" / "b" / "ZUQ" / "update.json";
    ASSERT_TRUE(kDownloaded.write(file));
    ZUQUpdateMarker next = kDownloaded;
    next.updated = true;
    ASSERT_TRUE(next.write(file));
    EXPECT_EQ(ZUQUpdateMarker::read(file), next);
    // One entry means that the second write replaced the file and that no temporary file was left
    // beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);
}

TEST(MarkerWrite, without_a_location_writes_nothing_and_succeeds) {
    // Having no location is not an error: the call reports success, so callers need no check of
    // their own.
    EXPECT_TRUE(kDownloaded.write(nullopt));
}

TEST(MarkerWrite, a_failure_hands_back_the_system_error_and_keeps_the_old_file) {
    test::TempDir dir;
    // A file where a folder should be.
    put(dir / "ZUQ", "not a folder");
    // The parent path is a regular file, so the folder cannot be created and the write must stop
    // without touching it.
    auto blocked = kDownloaded.write(dir / "ZUQ" / "update.json");
    ASSERT_FALSE(blocked);
    // Compares the message texts and not the codes, so the category of the returned error does not
    // matter.
    EXPECT_EQ(blocked.error().message(), std::generic_category().message(ENOTDIR));
    EXPECT_EQ(contents(dir / "ZUQ"), "not a folder");

    // A folder where the file should be: the rename fails, the temporary file goes.
    fs::create_directories(dir / "data" / "update.json" / "inside");
    auto occupied = kDownloaded.write(dir / "data" / "update.json");
    ASSERT_FALSE(occupied);
    EXPECT_TRUE(fs::exists(dir / "data" / "update.json" / "inside"));
    // The one entry is the update.json folder itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "data"), fs::directory_iterator()), 1);
}

TEST(MarkerWrite, text_that_is_not_utf8_fails_to_encode_and_keeps_the_old_file) {
    test::TempDir dir;
    ASSERT_TRUE(kDownloaded.write(dir / "update.json"));
    ZUQUpdateMarker broken = kDownloaded;
    // The byte 0xff never occurs in valid UTF-8, so the version cannot be encoded as JSON.
    broken.version = "1.0\xff";
    auto result = broken.write(dir / "update.json");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), std::make_error_code(std::errc::illegal_byte_sequence));
    // Encoding has to fail before the existing file is replaced; otherwise the earlier marker
    // would be lost here.
    EXPECT_EQ(ZUQUpdateMarker::read(dir / "update.json"), kDownloaded);
}

// One thread reads without pause while this one swaps two markers of very different size. Each
// successful read must equal one of the two whole markers, which holds only if the new content
// appears under the final name in one step.
TEST(MarkerWrite, a_reader_never_sees_a_partly_written_file) {
    test::TempDir dir;
    const fs::path file = dir / "update.json";
    ZUQUpdateMarker small("1", ZUQUpdateChannel::stable, false, false, false, nullopt, nullopt);
    ZUQUpdateMarker large = kDownloaded;
    // 64 KiB of text makes the large file take longer to write and read, which gives a partial
    // state more chance to be seen.
    large.minimumSafeVersion = std::string(64 * 1024, '9');
    // The file must exist before the reader starts, because a missing file counts as torn.
    ASSERT_TRUE(small.write(file));
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            auto seen = ZUQUpdateMarker::read(file);
            // An empty result counts too, so replacing the file by deleting it first and writing
            // it again would also fail.
            if (!seen || (*seen != small && *seen != large)) {
                ++torn;
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        // Even rounds write the large marker and odd ones the small. As the file starts out small,
        // every round from 0 to 199 changes its content.
        ASSERT_TRUE((i % 2 ? small : large).write(file));
    }
    // Must come before the join, since the reader loops until it sees this flag.
    done = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

TEST(MarkerRemove, deletes_the_file_and_ignores_every_error) {
    test::TempDir dir;
    ASSERT_TRUE(kDownloaded.write(dir / "update.json"));
    ZUQUpdateMarker::remove(dir / "update.json");
    EXPECT_FALSE(fs::exists(dir / "update.json"));
    // The file is already gone, so this call meets a missing file and must still return normally.
    ZUQUpdateMarker::remove(dir / "update.json");
    ZUQUpdateMarker::remove(nullopt);
    // The folder is empty, so std::filesystem::remove would delete it. The check below pins that
    // only files are removed.
    fs::create_directory(dir / "folder.json");
    ZUQUpdateMarker::remove(dir / "folder.json");
    EXPECT_TRUE(fs::exists(dir / "folder.json"));
}

// A date either comes back exactly, or the file is no marker; never another date.
struct FarDate {
    friend void PrintTo(const FarDate& c, std::ostream* os) { *os << c.checkedAt; }
    std::string checkedAt;
    bool kept;
};

class MarkerFarDate : public testing::TestWithParam<FarDate> {};

// The accepted date is written to a second file and compared as text. A date that overflowed into
// another one would still give a marker, but its text would differ from the input.
TEST_P(MarkerFarDate, is_kept_exactly_or_gives_no_marker) {
    test::TempDir dir;
    put(dir / "update.json", "{" + kRequired + R"(,"checkedAt":")" + GetParam().checkedAt + "\"}");
    const auto marker = ZUQUpdateMarker::read(dir / "update.json");
    if (!GetParam().kept) {
        EXPECT_EQ(marker, nullopt);
        return;
    }
    ASSERT_TRUE(marker);
    ASSERT_TRUE(marker->write(dir / "again.json"));
    EXPECT_NE(contents(dir / "again.json").find("\"checkedAt\":\"" + GetParam().checkedAt + "\""),
              std::string::npos)
        << contents(dir / "again.json");
}

INSTANTIATE_TEST_SUITE_P(Table, MarkerFarDate,
                         testing::Values(FarDate{"2262-04-11T23:47:16Z", true},
                                         FarDate{"2262-04-11T23:47:17Z", false},
                                         FarDate{"2300-01-01T00:00:00Z", false},
                                         FarDate{"9999-12-31T23:59:59Z", false},
                                         FarDate{"1677-09-21T00:12:44Z", true},
                                         FarDate{"1677-09-21T00:12:43Z", false},
                                         FarDate{"1600-01-01T00:00:00Z", false},
                                         FarDate{"0000-01-01T00:00:00Z", false}));

// A bare name has an empty parent path, so the step that creates folders must cope with having
// nothing to create.
TEST(MarkerWrite, to_a_bare_file_name_writes_in_the_current_folder) {
    test::TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const auto written = kDownloaded.write(fs::path("update.json"));
    // The current folder belongs to the whole process. It is restored before the assertion, which
    // returns from the test on failure and would leave later tests in a folder that is going away.
    fs::current_path(before);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(ZUQUpdateMarker::read(dir / "update.json"), kDownloaded);
}

// A damaged or hostile file far larger than a marker is refused without costing memory in
// proportion to the damage.
struct Oversized {
    friend void PrintTo(const Oversized& c, std::ostream* os) { *os << c.name; }
    const char* name;
    // A function and not a string, so the megabytes are built only while their own case runs.
    std::function<std::string()> text;
};

class MarkerOversized : public testing::TestWithParam<Oversized> {};

TEST_P(MarkerOversized, is_refused_within_a_small_multiple_of_its_size) {
    test::TempDir dir;
    const fs::path file = dir / "update.json";
    // Declared outside the block so that the size outlives the text, which is freed before memory
    // is measured.
    std::size_t size = 0;
    {
        const std::string text = GetParam().text();
        size = text.size();
        put(file, text);
    }
    const auto growth = test::peakGrowthBytes([&] {
        if (ZUQUpdateMarker::read(file)) {
            // Finding a marker ends the measured process, which leaves growth empty and fails the
            // assertion below.
            std::abort();
        }
    });
    ASSERT_TRUE(growth) << "the reading child failed or found a marker";
    // The limit is twice the file size plus 8 MiB. For 16 MiB of brackets that is 40 MiB; for the
    // small nested file of about 40 kB it is little more than the fixed 8 MiB.
    EXPECT_LT(*growth, static_cast<std::int64_t>(2 * size + (8 << 20))) << size << " bytes";
}

// The padded and nested cases hold all required keys plus one extra key, which read would
// otherwise ignore. So the first must be refused for its size and the second for its depth.
INSTANTIATE_TEST_SUITE_P(
    Table, MarkerOversized,
    testing::Values(
        Oversized{"sixteen_megabytes_of_brackets",
                  [] { return std::string(8 << 20, '[') + std::string(8 << 20, ']'); }},
        Oversized{"a_marker_padded_to_sixteen_megabytes",
                  [] {
                      return "{" + kRequired + R"(,"pad":")" + std::string(16 << 20, 'x') + "\"}";
                  }},
        Oversized{"small_but_deeply_nested",
                  [] {
                      return "{" + kRequired + R"(,"deep":)" + std::string(20000, '[') +
                             std::string(20000, ']') + "}";
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// The path is built from the folder the file manager supplies, and without such a folder there is
// no location. That empty result is what read, write and remove accept above.
TEST(MarkerLocation, is_update_json_in_the_zuq_folder_or_none) {
    EXPECT_EQ(
        ZUQUpdateMarker::fileURL(test::FixedFileManager("/home/u/Library/Application Support")),
        fs::path("/home/u/Library/Application Support/ZUQ/update.json"));
    EXPECT_EQ(ZUQUpdateMarker::fileURL(test::FixedFileManager(nullopt)), nullopt);
}

}  // namespace
}  // namespace zuq::updater
