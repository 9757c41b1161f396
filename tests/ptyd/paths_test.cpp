/*
 * Exercises the path helpers, the choice of the data folder, the migration from the former folder
 * and database names, and the copy that must not overwrite, on real files in temporary folders. A
 * migration test builds a Home, arranges former and current folders in it, calls
 * migrate_legacy_data and then looks at the links, inodes and contents left behind. The call gives
 * true when the folder or the database was migrated, false when neither was, and a message on
 * failure. Folder, database and logs are handled in that order, and a failure in one step keeps
 * the later ones from running. HOME and ZUQ_DATA_DIR belong to the whole process, so they are
 * changed through scoped objects.
 */
#include "ptyd/sys/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/file.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace paths = zuq_sys::paths;

using zuq::test::ScopedEnv;

// A file that cannot be read gives the same empty string as an empty file, so the tests compare
// against content that is not empty.
std::string read_file(const std::string& path) {
    return zuq::base::read_file(path, SIZE_MAX).value_or("");
}

// An existing file is truncated and rewritten in place, so it keeps its inode and the change shows
// under each of its hard links. The stream closes at the end of the statement.
void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Uses lstat, which looks at the link itself; stat would follow it and report the target.
bool is_symlink(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// False for a symlink that leads to a folder, which is how the tests tell a moved folder from the
// link left in its place.
bool is_real_dir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True for a dangling symlink as well, since only the name has to exist.
bool present(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// readlink writes no terminating NUL, so the string is built from the returned length. A path that
// is not a link gives an empty string.
std::string link_target(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, static_cast<std::size_t>(n));
}

// Follows symlinks, unlike the helpers above. A missing path gives 0, so two missing paths would
// compare equal: at least one side must be known to exist.
ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A HOME in a TempDir with its "Library/Application Support" and "Library/Logs" folders.
struct Home {
    // Declared first because the members below are initialized from it. Destruction runs in
    // reverse, so HOME and ZUQ_DATA_DIR are restored before the folder object goes.
    zuq::test::TempDir dir;
    // Unset even if the caller's environment has it, since a set ZUQ_DATA_DIR would win over HOME
    // and the tests would leave the temporary folder.
    ScopedEnv no_data_dir{"ZUQ_DATA_DIR", nullptr};
    ScopedEnv home{"HOME", dir.path().c_str()};
    std::string root = dir.path().string();
    std::string support = root + "/Library/Application Support";
    std::string data = support + "/ZUQ";
    std::string former = support + "/Zelmo";
    std::string logs = root + "/Library/Logs/ZUQ";
    std::string former_logs = root + "/Library/Logs/Zelmo";

    // Creates only the common parent. Neither the data folders nor the logs folders exist yet, so
    // each test starts from a clean slate and adds what it needs. A false result means success.
    Home() { EXPECT_FALSE(paths::create_dir_all(support)); }
};

// One slash is put between the parts, unless the base already ends in one or is empty. An empty
// base therefore leaves the second part relative.
TEST(Paths, Join) {
    EXPECT_EQ(paths::join("/a", "b"), "/a/b");
    EXPECT_EQ(paths::join("/a/", "b"), "/a/b");
    EXPECT_EQ(paths::join("", "b/c"), "b/c");
    EXPECT_EQ(paths::join("/", "b"), "/b");
}

// No value means that there is no parent at all, as for "" and "/". A single relative name does
// have one, the empty path. A trailing slash is not a component of its own: "a/b/" gives "a".
TEST(Paths, Parent) {
    EXPECT_EQ(paths::parent(""), std::nullopt);
    EXPECT_EQ(paths::parent("/"), std::nullopt);
    EXPECT_EQ(paths::parent("/a"), "/");
    EXPECT_EQ(paths::parent("a"), "");
    EXPECT_EQ(paths::parent("a/b"), "a");
    EXPECT_EQ(paths::parent("a/b/"), "a");
    EXPECT_EQ(paths::parent("/x/run/ptyd.sock"), "/x/run");
    EXPECT_EQ(paths::parent("run/ptyd.sock"), "run");
}

// The literals are split after a hexadecimal escape because "\xFFb" would take the b as another
// digit.
TEST(Paths, DisplayReplacesInvalidUtf8ByMaximalSubparts) {
    EXPECT_EQ(paths::display("/home/日本"), "/home/日本");
    EXPECT_EQ(paths::display("a\xFF"
                             "b"),
              "a\xEF\xBF\xBD"
              "b");
    // E2 82 is a truncated 3-byte sequence: one U+FFFD for both bytes.
    EXPECT_EQ(paths::display("a\xE2\x82"
                             "b"),
              "a\xEF\xBF\xBD"
              "b");
    // ED A0 80 (a surrogate): three replacements.
    EXPECT_EQ(paths::display("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
    // The first three bytes of a four-byte sequence form one valid beginning, so they are replaced
    // together by a single U+FFFD.
    EXPECT_EQ(paths::display("\xF0\x9F\x98"), "\xEF\xBF\xBD");
}

// HOME is absent throughout, so a value here also shows that HOME is not needed once ZUQ_DATA_DIR
// is set. Set but empty still counts as set.
TEST(AppSupportDir, DataDirTakenUnchangedEvenEmpty) {
    ScopedEnv home("HOME", nullptr);
    {
        ScopedEnv data("ZUQ_DATA_DIR", "");
        EXPECT_EQ(paths::app_support_dir().value(), "");
        EXPECT_EQ(paths::migrate_legacy_data().value(), false);
    }
    ScopedEnv data("ZUQ_DATA_DIR", "relative/x");
    EXPECT_EQ(paths::app_support_dir().value(), "relative/x");
    EXPECT_EQ(paths::migrate_legacy_data().value(), false);
}

TEST(AppSupportDir, NoHome) {
    ScopedEnv home("HOME", nullptr);
    ScopedEnv data("ZUQ_DATA_DIR", nullptr);
    EXPECT_EQ(paths::app_support_dir().error(), "HOME がありません");
    EXPECT_EQ(paths::migrate_legacy_data().error(), "HOME がありません");
}

// An empty HOME is accepted and gives a relative path, unlike an absent one, which is an error. A
// trailing slash is not doubled.
TEST(AppSupportDir, FromHome) {
    ScopedEnv data("ZUQ_DATA_DIR", nullptr);
    {
        ScopedEnv home("HOME", "");
        EXPECT_EQ(paths::app_support_dir().value(), "Library/Application Support/ZUQ");
    }
    {
        ScopedEnv home("HOME", "/h/");
        EXPECT_EQ(paths::app_support_dir().value(), "/h/Library/Application Support/ZUQ");
    }
    // The byte FF is not valid UTF-8 and must come through unchanged: a path is bytes, and
    // replacing one would name another folder.
    ScopedEnv home("HOME", "/h\xFF");
    EXPECT_EQ(paths::app_support_dir().value(), "/h\xFF/Library/Application Support/ZUQ");
}

TEST(Migrate, DataDirSetTouchesNothing) {
    Home h;
    ASSERT_EQ(::mkdir(h.former.c_str(), 0755), 0);
    // Declared after Home, so it overrides the unset variable there. The former folder exists, so
    // without this setting there would be something to move.
    ScopedEnv data("ZUQ_DATA_DIR", (h.root + "/elsewhere").c_str());
    EXPECT_EQ(paths::migrate_legacy_data().value(), false);
    EXPECT_FALSE(present(h.data));
    EXPECT_FALSE(present(h.logs));
}

TEST(Migrate, NothingToMigrateCreatesLogsFolder) {
    Home h;
    EXPECT_EQ(paths::migrate_legacy_data().value(), false);
    EXPECT_FALSE(present(h.data));
    EXPECT_TRUE(is_real_dir(h.logs));
}

// Follows a full migration: the folder is renamed, a symlink is left under the former name, and
// the database files get their new names beside the old ones.
TEST(Migrate, FormerFolderRenamedWithBackwardLinkAndDatabaseLinked) {
    Home h;
    ASSERT_EQ(::mkdir(h.former.c_str(), 0755), 0);
    write_file(h.former + "/zelmo.db", "database");
    write_file(h.former + "/zelmo.db-wal", "wal");
    write_file(h.former + "/other", "kept");
    EXPECT_EQ(paths::migrate_legacy_data().value(), true);
    EXPECT_TRUE(is_real_dir(h.data));
    EXPECT_TRUE(is_symlink(h.former));
    // The link holds the full path of the new folder, so programs that still use the former name
    // reach the same files.
    EXPECT_EQ(link_target(h.former), h.data);
    EXPECT_EQ(read_file(h.data + "/other"), "kept");
    // Hard links: the same file under both names; the former names stay.
    EXPECT_EQ(inode(h.data + "/zuq.db"), inode(h.data + "/zelmo.db"));
    EXPECT_EQ(inode(h.data + "/zuq.db-wal"), inode(h.data + "/zelmo.db-wal"));
    // No "-shm" file was written above, and a missing companion is passed over without an error.
    EXPECT_FALSE(present(h.data + "/zuq.db-shm"));
    // Writing through one name and reading through the other shows that the two are one file and
    // not equal copies.
    write_file(h.data + "/zuq.db", "changed");
    EXPECT_EQ(read_file(h.data + "/zelmo.db"), "changed");
    // A second start renames nothing and migrates nothing.
    EXPECT_EQ(paths::migrate_legacy_data().value(), false);
    EXPECT_TRUE(is_symlink(h.former));
}

// With both folders in place nothing is renamed, and the former one stays a real folder. The
// result is still true, on account of the database step alone.
TEST(Migrate, BothFoldersPresentNoRenameDatabaseStepInCurrent) {
    Home h;
    ASSERT_EQ(::mkdir(h.former.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(h.data.c_str(), 0755), 0);
    write_file(h.data + "/zelmo.db", "db");
    write_file(h.data + "/zelmo.db-shm", "shm");
    EXPECT_EQ(paths::migrate_legacy_data().value(), true);
    EXPECT_TRUE(is_real_dir(h.former));
    EXPECT_EQ(read_file(h.data + "/zuq.db"), "db");
    EXPECT_EQ(read_file(h.data + "/zuq.db-shm"), "shm");
    EXPECT_FALSE(present(h.data + "/zuq.db-wal"));
}

// A "-wal" file belongs to the database it was written with. Here zuq.db already exists with other
// content, so linking the old companion beside it would pair it with the wrong database.
TEST(Migrate, CompanionsUntouchedWhenDatabasePresent) {
    Home h;
    ASSERT_EQ(::mkdir(h.data.c_str(), 0755), 0);
    write_file(h.data + "/zuq.db", "new");
    write_file(h.data + "/zelmo.db", "old");
    write_file(h.data + "/zelmo.db-wal", "wal");
    EXPECT_EQ(paths::migrate_legacy_data().value(), false);
    EXPECT_EQ(read_file(h.data + "/zuq.db"), "new");
    EXPECT_FALSE(present(h.data + "/zuq.db-wal"));
}

// The link leads nowhere, but its name is taken, so the former folder is not renamed onto it. No
// database is linked in the former folder either.
TEST(Migrate, DanglingCurrentLinkSkipsFolderAndDatabaseSteps) {
    Home h;
    ASSERT_EQ(::mkdir(h.former.c_str(), 0755), 0);
    write_file(h.former + "/zelmo.db", "db");
    ASSERT_EQ(::symlink((h.root + "/nowhere").c_str(), h.data.c_str()), 0);
    EXPECT_EQ(paths::migrate_legacy_data().value(), false);
    EXPECT_TRUE(is_real_dir(h.former));
    EXPECT_TRUE(is_symlink(h.data));
    EXPECT_FALSE(present(h.former + "/zuq.db"));
    EXPECT_TRUE(is_real_dir(h.logs));  // step 6 still runs
}

// The rename moves the link and not the folder it points to. Afterwards the former name leads to
// the current name, which leads to the target, and the new database name appears inside the
// target.
TEST(Migrate, FormerFolderSymlinkIsMovedItself) {
    Home h;
    std::string target = h.root + "/real-zelmo";
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    write_file(target + "/zelmo.db", "db");
    ASSERT_EQ(::symlink(target.c_str(), h.former.c_str()), 0);
    EXPECT_EQ(paths::migrate_legacy_data().value(), true);
    EXPECT_TRUE(is_symlink(h.data));
    EXPECT_EQ(link_target(h.data), target);
    EXPECT_EQ(link_target(h.former), h.data);
    EXPECT_EQ(inode(target + "/zuq.db"), inode(target + "/zelmo.db"));
}

// Here the direction is reversed: the former logs folder stays where it is and the new name
// becomes the link. This does not count as a migration, so the result is false.
TEST(Migrate, FormerLogsFolderLinked) {
    Home h;
    ASSERT_FALSE(paths::create_dir_all(h.former_logs));
    EXPECT_EQ(paths::migrate_legacy_data().value(), false);
    EXPECT_TRUE(is_symlink(h.logs));
    EXPECT_EQ(link_target(h.logs), h.former_logs);
}

TEST(Migrate, DatabaseThatCanNeitherBeLinkedNorCopied) {
    Home h;
    ASSERT_EQ(::mkdir(h.data.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((h.data + "/zelmo.db").c_str(), 0755), 0);  // a folder: no link, no copy
    // The system refuses a hard link to a folder, and the copy then fails when it tries to read
    // one. The message names the source and gives the error of the copy.
    auto result = paths::migrate_legacy_data();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), h.data + "/zelmo.db を写せません: Is a directory (os error 21)");
    EXPECT_FALSE(present(h.logs));  // step 6 does not run
}

TEST(Migrate, FolderThatCanNeitherBeMovedNorLinked) {
    // Root is not held back by permission bits, so the failure has to be provoked as another user,
    // and only root can switch to one.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to switch to an unprivileged user";
    }
    Home h;
    ASSERT_EQ(::mkdir(h.former.c_str(), 0755), 0);
    ::chmod(h.support.c_str(), 0555);  // nobody may create or rename in it
    ::chmod(h.root.c_str(), 0755);
    ::chmod((h.root + "/Library").c_str(), 0755);
    // Giving up root cannot be undone in a process, so it happens in a child and the parent stays
    // able to restore the modes.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status alone: 0 for the expected message, 1 for anything
    // else, 2 if the user could not be switched. It leaves with _exit, so no destructor runs and
    // the parent's temporary folder is not touched.
    if (pid == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(2);
        }
        auto result = paths::migrate_legacy_data();
        bool ok = !result && result.error() == h.former +
                                                   " を移せません: Permission denied (os "
                                                   "error 13)";
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::chmod(h.support.c_str(), 0755);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(CopyIntoPlace, CopiesContentAndMode) {
    zuq::test::TempDir dir;
    std::string from = (dir / "a").string();
    std::string to = (dir / "b").string();
    // Large enough to need more than one round of a usual copy buffer. The NUL inside shows that
    // the content is copied by length and not as a C string.
    std::string content(300000, 'x');
    content[12345] = '\0';
    write_file(from, content);
    ::chmod(from.c_str(), 0640);
    EXPECT_FALSE(paths::copy_into_place(from, to));
    EXPECT_EQ(read_file(to), content);
    struct stat st {};
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    // The mask removes the file type bits, leaving the permissions to compare.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_NE(inode(from), inode(to));
}

TEST(CopyIntoPlace, NeverReplacesAnExistingDestination) {
    zuq::test::TempDir dir;
    std::string from = (dir / "zelmo.db").string();
    std::string to = (dir / "zuq.db").string();
    write_file(from, "content");
    // The other daemon's hard link appeared meanwhile: the same file as the source.
    ASSERT_EQ(::link(from.c_str(), to.c_str()), 0);
    // A destination that already exists is reported as success. It must not be opened for writing
    // either: here it is the source itself under another name, and truncating it would destroy the
    // only content.
    EXPECT_FALSE(paths::copy_into_place(from, to));
    EXPECT_EQ(read_file(from), "content");
    EXPECT_EQ(inode(from), inode(to));
    // Only the two names are left: the temporary copy is gone.
    int entries = 0;
    // The iterator leaves out "." and "..", so the count is that of the real entries.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 2);
}

// The failure must come before anything is created under the destination name.
TEST(CopyIntoPlace, MissingSourceFails) {
    zuq::test::TempDir dir;
    auto ec = paths::copy_into_place((dir / "none").string(), (dir / "to").string());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(present((dir / "to").string()));
}

// Two daemons migrating at the same moment, many times: the database keeps its content.
TEST(Migrate, ConcurrentMigrationsKeepTheDatabase) {
    for (int round = 0; round < 20; ++round) {
        Home h;
        // Odd rounds race at the database step alone; even rounds at the folder step first,
        // where the loser's link may fail with "を移せません" (the migration steps take no lock).
        std::string folder = round % 2 ? h.data : h.former;
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        // Different content for each round rules out a leftover from an earlier one, and the
        // length makes a half-finished copy show up in the comparison.
        std::string content = "round " + std::to_string(round) + std::string(100000, 'd');
        write_file(folder + "/zelmo.db", content);
        pid_t kids[2];
        // Both children are started before either is waited for, so that they overlap.
        for (pid_t& kid : kids) {
            kid = ::fork();
            ASSERT_GE(kid, 0);
            if (kid == 0) {
                auto result = paths::migrate_legacy_data();
                // The one failure that is let pass is the lost race for the folder, and only in
                // even rounds. In odd rounds the folder is already in place, so each child has to
                // succeed.
                bool folder_race =
                    !result && result.error().find(" を移せません: ") != std::string::npos;
                ::_exit(result || (folder_race && round % 2 == 0) ? 0 : 1);
            }
        }
        for (pid_t kid : kids) {
            int status = 0;
            ASSERT_EQ(::waitpid(kid, &status, 0), kid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        // Checked after both children have ended, and under both names: whoever won, neither file
        // may be missing, empty or cut short.
        std::string db = h.data + "/zuq.db";
        EXPECT_EQ(read_file(db), content) << "round " << round;
        EXPECT_EQ(read_file(h.data + "/zelmo.db"), content);
    }
}

}  // namespace
