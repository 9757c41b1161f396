// A host program linked against libZUQUpdater goes through a whole update against a loopback
// HTTPS feed: a refusal below the minimum safe version, then the download, the team check, the
// marker, the end of the old copy, the start of exactly one new copy after it, and that launch's
// updated version.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <link.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/bundle/bundle.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/info_plist.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixtures.hpp"
#include "updater/ZUQUpdateMarker.hpp"

extern char** environ;

namespace zuq::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HostProgram : public ::testing::Test {
  protected:
    HostProgram() : server_([this](const test::Request& request) { return serve(request); }) {
        const std::string host = test::readFile(ZUQ_UPDATER_HOST);
        test::writeBundle(bundle_, plistFor("1.0"));
        fs::create_directories(bundle_ / "Contents/MacOS");
        std::ofstream(bundle_ / "Contents/MacOS/host", std::ios::binary) << host;
        fs::permissions(bundle_ / "Contents/MacOS/host", fs::perms::owner_all);
        std::lock_guard lock(mutex_);  // the server's threads read it
        archive_ = test::makeArchive(
            {{"Host.app", test::ArchiveEntry::Type::directory, "", 0755},
             {"Host.app/Contents/Info.plist", test::ArchiveEntry::Type::file, plistFor("2.0")},
             {"Host.app/Contents/MacOS/host", test::ArchiveEntry::Type::file, host, 0755}},
            test::ArchiveFormat::tarGz);
    }

    std::string plistFor(const std::string& version) const {
        return test::infoPlist({{"CFBundleExecutable", "host"},
                                {"CFBundleShortVersionString", version},
                                {"ZUQFeedURL", server_.url("127.0.0.1", "/stable.xml")},
                                {"ZUQBetaFeedURL", server_.url("127.0.0.1", "/beta.xml")},
                                {"ZUQPublicEDKey", key_.publicKeyBase64()}});
    }

    std::string feed(const std::string& offered) const {
        return "<rss xmlns:zuq=\"https://zuq.dev/xml-namespaces/update\"><channel>"
               "<zuq:minimumSafeVersion>2.0</zuq:minimumSafeVersion><item><enclosure url=\"" +
               server_.url("127.0.0.1", "/Host.tar.gz") + "\" length=\"" +
               std::to_string(archive_.size()) + "\" zuq:version=\"" + offered +
               "\" zuq:shortVersionString=\"" + offered + "\" zuq:edSignature=\"" +
               key_.signBase64(archive_) + "\"/></item></channel></rss>";
    }

    // The library's own reading offers 1.5 under the minimum 2.0; the component's first check
    // gets 1.5 too, every later one 2.0.
    test::Reply serve(const test::Request& request) {
        std::lock_guard lock(mutex_);
        if (request.path() == "/Host.tar.gz") {
            return test::Reply::text(archive_, 200, "application/octet-stream");
        }
        if (request.path() != "/stable.xml") {
            return test::Reply::status_only(404);
        }
        if (request.query().empty()) {
            return test::Reply::text(feed("1.5"));
        }
        return test::Reply::text(feed(checks_++ == 0 ? "1.5" : "2.0"));
    }

    // Runs the host in the bundle and waits for it; its exit status.
    int runHost(bool exitOnRestart = false) {
        std::vector<std::string> variables{"HOME=" + (dir_ / "home").string(),
                                           "ZUQ_CA_FILE=" + server_.ca_file().string(),
                                           "ZUQ_TEST_HOST_REPORT=" + report_.string()};
        if (exitOnRestart) {
            variables.emplace_back("ZUQ_TEST_HOST_EXIT_ON_RESTART=1");
        }
        for (char** e = environ; *e; ++e) {
            const std::string_view entry(*e);
            if (entry.starts_with("TSAN_OPTIONS=")) {
                // The update ends the host with exit() from inside its main queue's run: the
                // updater in main's frame is never destroyed, so the thread of its last feed
                // fetch, ended but not joined, is left to the process's end, as it should be.
                variables.emplace_back(std::string(entry) + ":report_thread_leaks=0");
            } else if (!entry.starts_with("HOME=") && !entry.starts_with("ZUQ_")) {
                variables.emplace_back(entry);
            }
        }
        std::vector<char*> envp;
        for (auto& v : variables) {
            envp.push_back(v.data());
        }
        envp.push_back(nullptr);
        const std::string program = (bundle_ / "Contents/MacOS/host").string();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) {
            return -1;
        }
        first_ = pid;
        int status = 0;
        ::waitpid(pid, &status, 0);  // the test's own timeout ends a host that hangs
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The copies' start and exit lines, once the relaunched copy has exited.
    std::vector<std::string> copies() {
        const fs::path log = report_.string() + ".log";
        EXPECT_TRUE(test::eventually([&] {
            const auto found = lines(log);
            return found.size() >= 4 && found[3].starts_with("exit ");
        }));
        return lines(log);
    }
    // The old copy, then exactly one new copy, started after the old one had ended.
    void expectOneCopyAfterTheOther() {
        const auto log = copies();
        ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(log);
        EXPECT_EQ(log[0], "start 1.0 " + std::to_string(first_));
        EXPECT_EQ(log[1], "exit " + std::to_string(first_));
        ASSERT_TRUE(log[2].starts_with("start 2.0 "));
        const std::string second = log[2].substr(std::string("start 2.0 ").size());
        EXPECT_NE(second, std::to_string(first_));
        EXPECT_EQ(log[3], "exit " + second);
    }
    std::size_t archiveRequests() const {
        std::size_t archives = 0;
        for (const auto& request : server_.requests()) {
            archives += request.path() == "/Host.tar.gz" ? 1 : 0;
        }
        return archives;
    }

    std::vector<std::string> lines(const fs::path& file) const {
        std::vector<std::string> found;
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            found.push_back(line);
        }
        return found;
    }

    pid_t first_ = 0;
    test::TempDir dir_;
    fs::path bundle_ = dir_ / "Applications" / "Host.app";
    fs::path report_ = dir_ / "report";
    test::Ed25519Key key_;
    std::string archive_;
    std::mutex mutex_;  // guards archive_ and checks_
    int checks_ = 0;
    test::HttpsServer server_;
};

TEST_F(HostProgram, goes_through_a_whole_update_ends_and_the_one_next_launch_reports_it) {
    // The update ends the old copy with status 0 through its normal exit path (its atexit
    // handler ran); the new copy starts only after that, and only one does.
    ASSERT_EQ(runHost(), 0) << test::readFile(report_.string() + ".trace");
    expectOneCopyAfterTheOther();

    // The relaunched application, version 2.0, found the marker of its own version.
    ASSERT_TRUE(fs::exists(report_));
    EXPECT_EQ(lines(report_), std::vector<std::string>{"updatedVersion=2.0 isRestartPending=0"});
    EXPECT_EQ(platform::Bundle::at(bundle_)->infoString("CFBundleShortVersionString"), "2.0");
    const auto marker =
        ZUQUpdateMarker::read(dir_ / "home/Library/Application Support/ZUQ/update.json");
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->version, "2.0");
    EXPECT_TRUE(marker->updated);
    EXPECT_EQ(marker->minimumSafeVersion, "2.0");

    // 1.5 was found and refused below 2.0 before 2.0 went ahead; the last line is the one written
    // on the will-restart notification.
    const auto trace = lines(report_.string() + ".trace");
    const auto first = [&](const std::string& prefix) {
        return std::find_if(trace.begin(), trace.end(),
                            [&](const std::string& line) { return line.starts_with(prefix); }) -
               trace.begin();
    };
    const auto refused = first("min=2.0 available=1.5 pending=0 error= marker=none");
    const auto found = first("min=2.0 available=2.0 pending=0 error= marker=");
    EXPECT_LT(refused, found) << ::testing::PrintToString(trace);
    EXPECT_LT(found, static_cast<std::ptrdiff_t>(trace.size())) << ::testing::PrintToString(trace);
    std::size_t archives = 0;
    for (const auto& request : server_.requests()) {
        if (request.path() == "/Host.tar.gz") {
            ++archives;
        } else if (!request.query().empty()) {
            EXPECT_EQ(request.query(), "version=1.0&channel=stable&arch=arm64");
        } else {
            EXPECT_EQ(request.header("User-Agent"), "ZUQ");
        }
    }
    EXPECT_EQ(archives, 1u);  // and nobody downloads it again: the old copy has ended
}

TEST_F(HostProgram, a_host_that_ends_itself_on_the_will_restart_notification_gets_the_new_one) {
    ASSERT_EQ(runHost(/*exitOnRestart=*/true), 3) << test::readFile(report_.string() + ".trace");
    expectOneCopyAfterTheOther();
    EXPECT_EQ(lines(report_), std::vector<std::string>{"updatedVersion=2.0 isRestartPending=0"});
    EXPECT_EQ(platform::Bundle::at(bundle_)->infoString("CFBundleShortVersionString"), "2.0");
    EXPECT_EQ(archiveRequests(), 1u);
}

// Threads of the library (the end of a stopped download among them) may outlive every object of
// it, so the library says that it is never unloaded, and a host that lets it go leaves it loaded.
TEST(Library, is_never_unloaded) {
    void* library = dlopen(ZUQ_UPDATER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    link_map* map = nullptr;
    ASSERT_EQ(dlinfo(library, RTLD_DI_LINKMAP, &map), 0) << dlerror();
    ElfW(Xword) flags = 0;
    for (const ElfW(Dyn)* entry = map->l_ld; entry->d_tag != DT_NULL; ++entry) {
        if (entry->d_tag == DT_FLAGS_1) {
            flags = entry->d_un.d_val;
        }
    }
    EXPECT_NE(flags & DF_1_NODELETE, 0u);
    ASSERT_EQ(dlclose(library), 0) << dlerror();
    EXPECT_NE(dlopen(ZUQ_UPDATER_LIBRARY, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace zuq::updater
