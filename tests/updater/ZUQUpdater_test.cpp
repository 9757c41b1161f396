// The updater on a main queue of its own, with the real software-update component against a real
// HTTPS feed on loopback, and HOME in a temporary folder for the marker.

#include "updater/ZUQUpdater.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "platform/bundle/bundle.hpp"
#include "platform/code_signing/code_signing.hpp"
#include "platform/file_manager/file_manager.hpp"
#include "platform/main_queue/main_queue.hpp"
#include "platform/notification_center/notification_center.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/info_plist.hpp"
#include "tests/support/relaunchers.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stand_in_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixtures.hpp"
#include "updater/ZUQAppcastPolicy.hpp"
#include "updater/framework/updater.hpp"

namespace zuq::updater {

// The private state, for the cases whose effect shows nowhere else.
struct ZUQUpdaterProbe {
    static const std::map<ZUQUpdateChannel, ZUQAppcast>& appcasts(const ZUQUpdater& u) {
        return u.appcasts_;
    }
    static const std::map<ZUQUpdateChannel, std::string>& minimumSafeByChannel(
        const ZUQUpdater& u) {
        return u.minimumSafeByChannel_;
    }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Probe = ZUQUpdaterProbe;
using Strings = std::vector<std::string>;

constexpr auto kWait = 30s;  // only ends a hung test
const std::string kUnavailable = "更新を確認できません: ";

struct FeedItem {
    FeedItem(std::string version, std::optional<std::string> minimum = std::nullopt,
             std::optional<std::string> channel = std::nullopt,
             std::optional<std::string> minimumAttribute = std::nullopt)
        : version(std::move(version)),
          minimum(std::move(minimum)),
          channel(std::move(channel)),
          minimumAttribute(std::move(minimumAttribute)) {}

    std::string version;
    std::optional<std::string> minimum;  // the item's own, as an element
    std::optional<std::string> channel;
    // The enclosure's plain "minimumSafeVersion" attribute, written even when empty.
    std::optional<std::string> minimumAttribute;
};

class UpdaterTest : public ::testing::Test {
  protected:
    UpdaterTest()
        : server_([this](const test::Request& request) { return serve(request); }),
          caFile_("ZUQ_CA_FILE", server_.ca_file().c_str()),
          home_("HOME", (dir_ / "home").c_str()) {
        oldApp_.publicKey = key_.publicKeyBase64();
        oldApp_.ranMarker = dir_ / "ran";
        newApp_ = oldApp_;
        newApp_.shortVersion = "2.0";
        test::writeApplication(installed_, oldApp_);
        std::lock_guard lock(mutex_);  // the server's threads read it
        archive_ = test::makeArchive(test::applicationEntries("Zuq.app", newApp_),
                                     test::ArchiveFormat::tarGz);
    }

    ~UpdaterTest() override {
        releaseGate();
        releaseArchive();
        updater_.reset();
    }

    // ---- the server

    // The feed at `path` ("/stable.xml" or "/beta.xml") for the component and the library alike.
    void setFeed(const std::string& path, std::optional<std::string> minimum,
                 const std::vector<FeedItem>& items) {
        std::lock_guard lock(mutex_);
        feeds_[path] = feedXml(minimum, items);
        libraryReplies_.erase(path);
    }
    // What the library's own download of `path` gets instead of the feed.
    void setLibraryReply(const std::string& path, test::Reply reply) {
        std::lock_guard lock(mutex_);
        libraryReplies_.insert_or_assign(path, std::move(reply));
    }
    // The library's downloads of `path` wait until releaseGate().
    void gateLibrary(const std::string& path) {
        std::lock_guard lock(mutex_);
        gatedPath_ = path;
    }
    void releaseGate() {
        std::lock_guard lock(mutex_);
        if (gatedPath_) {
            gate_.set_value();
            gatedPath_.reset();
        }
    }

    std::string feedXml(const std::optional<std::string>& minimum,
                        const std::vector<FeedItem>& items) const {
        std::string text =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<rss version=\"2.0\" xmlns:zuq=\"https://zuq.dev/xml-namespaces/update\"><channel>\n";
        if (minimum) {
            text += "<zuq:minimumSafeVersion>" + *minimum + "</zuq:minimumSafeVersion>\n";
        }
        for (const auto& item : items) {
            text += "<item><title>" + item.version + "</title>";
            if (item.channel) {
                text += "<zuq:channel>" + *item.channel + "</zuq:channel>";
            }
            if (item.minimum) {
                text += "<zuq:minimumSafeVersion>" + *item.minimum + "</zuq:minimumSafeVersion>";
            }
            text += "<enclosure url=\"" + server_.url("127.0.0.1", "/Zuq.tar.gz") + "\" length=\"" +
                    std::to_string(archive_.size()) +
                    "\" type=\"application/octet-stream\" zuq:version=\"" + item.version +
                    "\" zuq:shortVersionString=\"" + item.version + "\" zuq:edSignature=\"" +
                    key_.signBase64(archive_) + "\"";
            if (item.minimumAttribute) {
                text += " minimumSafeVersion=\"" + *item.minimumAttribute + "\"";
            }
            text += "/></item>\n";
        }
        return text + "</channel></rss>\n";
    }

    // The archive's downloads wait at the server until releaseArchive().
    void gateArchive() {
        std::lock_guard lock(mutex_);
        archiveGated_ = true;
    }
    void releaseArchive() {
        std::lock_guard lock(mutex_);
        if (archiveGated_) {
            archiveGate_.set_value();
            archiveGated_ = false;
        }
    }

    test::Reply serve(const test::Request& request) {
        std::shared_future<void> gate;
        {
            std::unique_lock lock(mutex_);
            if (request.path() == "/Zuq.tar.gz") {
                if (archiveGated_) {
                    const auto archiveGate = archiveGateFuture_;
                    lock.unlock();
                    archiveGate.wait();
                    lock.lock();
                }
                return archiveGone_ ? test::Reply::status_only(404)
                                    : test::Reply::text(archive_, 200, "application/octet-stream");
            }
            const bool library = request.query().empty();
            if (library && gatedPath_ == request.path()) {
                gate = gateFuture_;
            } else {
                return replyFor(request.path(), library);
            }
        }
        gate.wait();
        std::lock_guard lock(mutex_);
        return replyFor(request.path(), true);
    }

    test::Reply replyFor(const std::string& path, bool library) {
        if (library) {
            if (const auto it = libraryReplies_.find(path); it != libraryReplies_.end()) {
                return it->second;
            }
        }
        if (const auto it = feeds_.find(path); it != feeds_.end()) {
            return test::Reply::text(it->second, 200, "application/rss+xml");
        }
        return test::Reply::status_only(404);
    }

    // Requests for `path`: the library's own (no query) or the component's.
    std::vector<test::Request> requestsFor(const std::string& path, bool library) const {
        std::vector<test::Request> found;
        for (auto& request : server_.requests()) {
            if (request.path() == path && request.query().empty() == library) {
                found.push_back(request);
            }
        }
        return found;
    }
    std::size_t archiveRequests() const { return requestsFor("/Zuq.tar.gz", true).size(); }

    // ---- the updater

    ZUQUpdaterConfiguration configuration(std::optional<std::string> team = "TEAM1") const {
        return ZUQUpdaterConfiguration(
            *platform::URL::parse(server_.url("127.0.0.1", "/stable.xml")),
            *platform::URL::parse(server_.url("127.0.0.1", "/beta.xml")), key_.publicKeyBase64(),
            std::move(team));
    }
    // The stand-in process is the running application: the relauncher waits for it, and ending
    // the application ends it (unless the test plays a host whose terminate returns).
    ZUQUpdaterEnvironment environment() {
        return ZUQUpdaterEnvironment{&queue_, &centre_, &signing_, installed_, running_.pid(),
                                     [this] {
                                         ++terminated_;
                                         if (terminateEnds_) {
                                             running_.end();
                                         }
                                     }};
    }
    ZUQUpdater& makeUpdater(ZUQUpdateChannel channel = ZUQUpdateChannel::stable,
                            std::string version = "1.0",
                            std::optional<std::string> team = "TEAM1") {
        updater_ = ZUQUpdater::init(configuration(std::move(team)), channel, std::move(version),
                                    markerFile(), environment());
        return *updater_;
    }

    static ZUQUpdateMarker::Location markerFile() {
        return ZUQUpdateMarker::fileURL(platform::FileManager::defaultManager());
    }
    static std::optional<ZUQUpdateMarker> marker() { return ZUQUpdateMarker::read(markerFile()); }

    bool runUntil(const std::function<bool()>& done) { return queue_.runUntil(done, kWait); }
    // The names in the folder that holds the application, sorted.
    std::vector<std::string> beside() const { return test::namesIn(installed_.parent_path()); }
    // The update's archive holds an application that adds a line to the file returned each time
    // it starts: a second new copy would show.
    fs::path countNewCopies() {
        const fs::path copies = dir_ / "copies";
        newApp_.script = test::countingScript(copies);
        std::lock_guard lock(mutex_);
        archive_ = test::makeArchive(test::applicationEntries("Zuq.app", newApp_),
                                     test::ArchiveFormat::tarGz);
        return copies;
    }
    // A started updater whose background check has downloaded 2.0, which waits for the user's.
    ZUQUpdater& downloadAndWait() {
        setFeed("/stable.xml", std::nullopt, {{"2.0"}});
        ZUQUpdater& u = makeUpdater();
        u.start();
        u.checkInBackground();
        EXPECT_TRUE(runUntil([&] { return u.isRestartPending(); }));
        return u;
    }
    // Runs the queue until the latest feed of `channel` has been read by the updater.
    bool runUntilParsed(ZUQUpdateChannel channel) {
        return runUntil([&] { return Probe::appcasts(*updater_).contains(channel); });
    }
    bool runUntilError(const std::string& text) {
        return runUntil([&] { return updater_->lastError() == text; });
    }
    // Runs every task already on the queue: a sure point after which whatever was posted before
    // (a notification's delivery, a completed download's hand-over) has run.
    bool drainQueue() {
        bool drained = false;
        queue_.post([&] { drained = true; });
        return runUntil([&] { return drained; });
    }
    // The ids of this process's threads now.
    static std::set<pid_t> threadsNow() {
        std::set<pid_t> ids;
        std::error_code error;
        for (fs::directory_iterator it("/proc/self/task", error), end; !error && it != end;
             it.increment(error)) {
            ids.insert(std::stoi(it->path().filename().string()));
        }
        return ids;
    }
    // Threads of this process not among `before`, the loopback server's left out: they are named
    // "https-…", or still bear the name of the server's thread that started them.
    static std::vector<pid_t> threadsSince(const std::set<pid_t>& before) {
        std::vector<pid_t> born;
        for (const pid_t tid : threadsNow()) {
            std::string name;
            std::getline(std::ifstream("/proc/self/task/" + std::to_string(tid) + "/comm"), name);
            if (!before.contains(tid) && !name.empty() && !name.starts_with("https-")) {
                born.push_back(tid);
            }
        }
        return born;
    }
    // Runs the queue until every thread of threadsSince(before) has ended. Their end posts no task,
    // so the queue is run in turns with looking.
    bool runUntilThreadsEnded(const std::set<pid_t>& before) {
        return test::eventually([&] {
            queue_.runPending();
            return threadsSince(before).empty();
        });
    }
    // Asks for a check of each kind and lets the first scheduled one and an hour's come due. Every
    // check the component makes begins with the feed's download, on a worker thread that it starts
    // there and then: once the queue has run what they posted and every thread born since has
    // ended, any check made has reached the server.
    bool checkEveryWay(ZUQUpdater& u) {
        const auto before = threadsNow();
        u.checkForUpdates();
        u.checkInBackground();
        clock_->advance(update_framework::kFirstCheckDelay + 3600s);
        return drainQueue() && runUntilThreadsEnded(before);
    }

    test::TempDir dir_;
    fs::path installed_ = dir_ / "Applications" / "Zuq.app";
    test::Ed25519Key key_;
    test::Application oldApp_;
    test::Application newApp_;
    std::string archive_;

    mutable std::mutex mutex_;  // guards what the server's threads read below
    std::map<std::string, std::string> feeds_;
    std::map<std::string, test::Reply> libraryReplies_;
    std::optional<std::string> gatedPath_;
    bool archiveGone_ = false;
    std::promise<void> gate_;
    std::shared_future<void> gateFuture_ = gate_.get_future().share();
    bool archiveGated_ = false;
    std::promise<void> archiveGate_;
    std::shared_future<void> archiveGateFuture_ = archiveGate_.get_future().share();

    test::HttpsServer server_;
    test::ScopedEnv caFile_;
    test::ScopedEnv home_;
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    platform::MainQueue queue_{clock_};
    platform::NotificationCenter centre_{queue_};
    platform::FixedCodeSigning signing_{"TEAM1"};
    test::StandInProcess running_;
    int terminated_ = 0;  // how often the component ended the running application
    bool terminateEnds_ = true;
    std::shared_ptr<ZUQUpdater> updater_;
};

// ---- construction and the previous run's marker

struct MarkerCase {
    const char* name;
    std::optional<std::string> file;  // the marker file's text; none: no file
    bool pending;
    std::optional<std::string> updated;
};

class MarkerAtLaunch : public UpdaterTest, public ::testing::WithParamInterface<MarkerCase> {};

std::string markerText(const std::string& version, bool ready, bool restarting) {
    return R"({"channel":"beta","minimumSafeVersion":"1.1","ready":)" +
           std::string(ready ? "true" : "false") + R"(,"restarting":)" +
           (restarting ? "true" : "false") + R"(,"updated":false,"version":")" + version + R"("})";
}

TEST_P(MarkerAtLaunch, sets_pending_and_updated_and_rewrites_only_a_reached_version) {
    const MarkerCase& c = GetParam();
    if (c.file) {
        fs::create_directories(markerFile()->parent_path());
        std::ofstream(*markerFile()) << *c.file;
    }
    for (int launch = 0; launch < 2; ++launch) {  // the same at every construction
        // The rewritten marker is dated between these two, in whole seconds.
        const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        ZUQUpdater& u = makeUpdater(ZUQUpdateChannel::stable, "1.4.0");
        const auto after = std::chrono::system_clock::now();
        EXPECT_EQ(u.isRestartPending(), c.pending);
        EXPECT_EQ(u.updatedVersion(), c.updated);
        EXPECT_EQ(u.lastError(), std::nullopt);
        EXPECT_EQ(u.availableVersion(), std::nullopt);
        EXPECT_EQ(u.minimumSafeVersion(), std::nullopt);
        if (!c.file) {
            EXPECT_FALSE(fs::exists(*markerFile()));
        } else if (!c.updated) {
            EXPECT_EQ(test::readFile(*markerFile()), *c.file);
        } else {
            const auto m = marker();
            ASSERT_TRUE(m);
            // The recorded version, channel and minimum, now marked as reached.
            EXPECT_EQ(m->version, *c.updated);
            EXPECT_EQ(m->channel, ZUQUpdateChannel::beta);
            EXPECT_EQ(m->minimumSafeVersion, "1.1");
            EXPECT_FALSE(m->ready);
            EXPECT_FALSE(m->restarting);
            EXPECT_TRUE(m->updated);
            ASSERT_TRUE(m->checkedAt);
            EXPECT_GE(*m->checkedAt, before);
            EXPECT_LE(*m->checkedAt, after);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Launches, MarkerAtLaunch,
    ::testing::Values(
        MarkerCase{"no_file", std::nullopt, false, std::nullopt},
        MarkerCase{"unreadable", "{\"version\":", false, std::nullopt},
        MarkerCase{"newer_ready", markerText("1.5", true, false), true, std::nullopt},
        MarkerCase{"newer_restarting", markerText("1.5", true, true), false, std::nullopt},
        MarkerCase{"newer_neither", markerText("1.10.0", false, false), false, std::nullopt},
        MarkerCase{"same_after_no_update", markerText("1.4.0", false, false), false, "1.4.0"},
        MarkerCase{"same_restarting", markerText("1.4.0", true, true), false, "1.4.0"},
        MarkerCase{"older_ready", markerText("1.3.9", true, false), false, "1.3.9"},
        // 1.4 orders before 1.4.0: reached, although the texts differ.
        MarkerCase{"shorter_form", markerText("1.4", true, false), false, "1.4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, without_a_marker_location_nothing_is_read_or_written) {
    fs::create_directories(markerFile()->parent_path());
    std::ofstream(*markerFile()) << markerText("1.0", false, false);
    const auto before = test::readFile(*markerFile());
    updater_ = ZUQUpdater::init(configuration(), ZUQUpdateChannel::stable, "1.0", std::nullopt,
                                environment());
    EXPECT_EQ(updater_->updatedVersion(), std::nullopt);
    EXPECT_EQ(test::readFile(*markerFile()), before);
}

TEST_F(UpdaterTest, a_marker_that_cannot_be_rewritten_leaves_its_reason_in_last_error) {
    fs::create_directories(markerFile()->parent_path());
    std::ofstream(*markerFile()) << markerText("1.0", false, false);
    // A folder where the temporary file of the atomic write would go cannot be made into a file.
    fs::permissions(markerFile()->parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    if (::access(markerFile()->parent_path().c_str(), W_OK) == 0) {
        GTEST_SKIP() << "running with privileges that ignore permissions";
    }
    ZUQUpdater& u = makeUpdater();
    fs::permissions(markerFile()->parent_path(), fs::perms::owner_all);
    EXPECT_EQ(u.updatedVersion(), "1.0");
    ASSERT_TRUE(u.lastError());
    EXPECT_FALSE(u.lastError()->empty());
    EXPECT_FALSE(marker()->updated);
}

TEST_F(UpdaterTest, a_failed_marker_write_after_a_check_leaves_its_reason_in_last_error) {
    // The data folder is a file: no marker can be written below it.
    fs::create_directories(markerFile()->parent_path().parent_path());
    std::ofstream(markerFile()->parent_path()) << "not a folder";
    const auto expected =
        ZUQUpdateMarker("1.0", ZUQUpdateChannel::stable, false, false, false, {}, {})
            .write(markerFile());
    ASSERT_FALSE(expected);
    setFeed("/stable.xml", std::nullopt, {{"1.0"}});
    ZUQUpdater& u = makeUpdater();
    u.start();
    u.checkInBackground();  // no update: the marker of the running version
    ASSERT_TRUE(runUntilError(expected.error().message()));
}

TEST_F(UpdaterTest, make_gives_no_updater_for_an_invalid_bundle_and_touches_no_file) {
    const fs::path bad = test::writeBundle(
        dir_ / "Bad.app", test::infoPlist({{"ZUQFeedURL", "http://updates.zuq.dev/appcast.xml"},
                                           {"ZUQPublicEDKey", key_.publicKeyBase64()}}));
    EXPECT_EQ(ZUQUpdater::make(*platform::Bundle::at(bad), ZUQUpdateChannel::stable), nullptr);
    EXPECT_FALSE(fs::exists(dir_ / "home"));

    const fs::path good = test::writeBundle(
        dir_ / "Good.app", test::infoPlist({{"ZUQFeedURL", "https://updates.zuq.dev/appcast.xml"},
                                            {"ZUQPublicEDKey", key_.publicKeyBase64()}}));
    const auto made = ZUQUpdater::make(*platform::Bundle::at(good), ZUQUpdateChannel::beta);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->channel(), ZUQUpdateChannel::beta);
    EXPECT_EQ(ZUQUpdater::mainBundleVersion(), "0");  // this test program lies in no bundle
}

// ---- the minimum-safe-version refresh

TEST_F(UpdaterTest, start_fetches_the_feed_once_with_the_library_headers) {
    setFeed("/stable.xml", "1.2.0", {{"1.3"}});
    const auto before = threadsNow();
    ZUQUpdater& u = makeUpdater();
    u.checkForUpdates();
    u.checkInBackground();
    u.start();
    u.start();
    ASSERT_TRUE(runUntil([&] { return u.minimumSafeVersion() == "1.2.0"; }));
    // Fetches and checks run on threads started when they are asked for: once the queue has run
    // and those threads have ended, every request they would make has reached the server.
    ASSERT_TRUE(drainQueue());
    ASSERT_TRUE(runUntilThreadsEnded(before));
    const auto requests = requestsFor("/stable.xml", true);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("User-Agent"), "ZUQ");
    EXPECT_EQ(requests[0].header("Cache-Control"), "no-cache");
    EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
    EXPECT_TRUE(requestsFor("/stable.xml", false).empty());  // no check before the schedule
    EXPECT_EQ(Probe::minimumSafeByChannel(u).at(ZUQUpdateChannel::stable), "1.2.0");
}

TEST_F(UpdaterTest, a_refresh_in_flight_still_lands_after_stop) {
    setFeed("/stable.xml", "1.2.0", {});
    gateLibrary("/stable.xml");
    ZUQUpdater& u = makeUpdater();
    u.start();
    ASSERT_TRUE(test::eventually([&] { return requestsFor("/stable.xml", true).size() == 1; }));
    u.stop();
    releaseGate();
    ASSERT_TRUE(runUntil([&] { return u.minimumSafeVersion() == "1.2.0"; }));
}

TEST_F(UpdaterTest, a_component_that_cannot_start_leaves_its_reason_in_last_error) {
    setFeed("/stable.xml", "1.2.0", {});
    fs::remove_all(installed_);
    ZUQUpdater& u = makeUpdater();
    u.start();
    ASSERT_TRUE(u.lastError());
    EXPECT_FALSE(u.lastError()->empty());
    ASSERT_TRUE(runUntil([&] { return u.minimumSafeVersion() == "1.2.0"; }));  // still refreshed

    ASSERT_TRUE(checkEveryWay(u));
    EXPECT_TRUE(requestsFor("/stable.xml", false).empty());
}

struct RefreshFailure {
    const char* name;
    test::Reply reply;
    std::string lastError;
};

class FailedRefresh : public UpdaterTest, public ::testing::WithParamInterface<RefreshFailure> {};

TEST_P(FailedRefresh, records_the_reason_and_keeps_the_minimum) {
    setFeed("/beta.xml", "1.2.0", {});
    ZUQUpdater& u = makeUpdater();
    u.setChannel(ZUQUpdateChannel::beta);  // a refresh also before start
    ASSERT_TRUE(runUntil([&] { return u.minimumSafeVersion() == "1.2.0"; }));

    setLibraryReply("/stable.xml", GetParam().reply);
    u.setChannel(ZUQUpdateChannel::stable);
    ASSERT_TRUE(runUntil([&] { return u.lastError().has_value(); }));
    EXPECT_EQ(u.lastError(), GetParam().lastError);
    EXPECT_FALSE(Probe::appcasts(u).contains(ZUQUpdateChannel::stable));
    EXPECT_EQ(u.minimumSafeVersion(), std::nullopt);

    // A later refresh that succeeds does not clear the error.
    setFeed("/beta.xml", "1.3.0", {});
    u.setChannel(ZUQUpdateChannel::beta);
    ASSERT_TRUE(runUntil([&] { return u.minimumSafeVersion() == "1.3.0"; }));
    EXPECT_EQ(u.lastError(), GetParam().lastError);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, FailedRefresh,
    ::testing::Values(
        RefreshFailure{"not_found", test::Reply::status_only(404), kUnavailable + "HTTP 404"},
        RefreshFailure{"server_error", test::Reply::status_only(503), kUnavailable + "HTTP 503"},
        // An empty body is handed to the parser, whose message decides.
        RefreshFailure{"empty_body", test::Reply::text(""),
                       ZUQAppcastPolicy::parseAppcast("").error().errorDescription()},
        RefreshFailure{"not_xml", test::Reply::text("<rss><channel>"),
                       ZUQAppcastPolicy::parseAppcast("<rss><channel>").error().errorDescription()},
        RefreshFailure{"too_large",
                       test::Reply::text(std::string(update_framework::kMaxAppcastBytes + 1, ' ')),
                       kUnavailable + "the appcast is larger than " +
                           std::to_string(update_framework::kMaxAppcastBytes) + " bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, a_redirect_to_plain_http_is_a_transport_failure) {
    setLibraryReply("/stable.xml",
                    test::Reply::redirect(
                        302, "http://127.0.0.1:" + std::to_string(server_.port()) + "/x.xml"));
    ZUQUpdater& u = makeUpdater(ZUQUpdateChannel::beta);
    u.setChannel(ZUQUpdateChannel::stable);
    ASSERT_TRUE(runUntil([&] { return u.lastError().has_value(); }));
    EXPECT_TRUE(u.lastError()->starts_with(kUnavailable)) << *u.lastError();
    EXPECT_NE(u.lastError(), kUnavailable + "HTTP 302");
    EXPECT_EQ(requestsFor("/x.xml", true).size(), 0u);
}

TEST_F(UpdaterTest, a_beta_refresh_landing_after_the_switch_to_stable_updates_only_beta_entries) {
    setFeed("/stable.xml", "1.0.0", {});
    setFeed("/beta.xml", "3.0", {{"3.1"}});
    gateLibrary("/beta.xml");
    ZUQUpdater& u = makeUpdater();
    u.setChannel(ZUQUpdateChannel::beta);
    ASSERT_TRUE(test::eventually([&] { return requestsFor("/beta.xml", true).size() == 1; }));
    u.setChannel(ZUQUpdateChannel::stable);
    ASSERT_TRUE(runUntil([&] { return u.minimumSafeVersion() == "1.0.0"; }));

    releaseGate();
    ASSERT_TRUE(runUntilParsed(ZUQUpdateChannel::beta));
    EXPECT_EQ(u.minimumSafeVersion(), "1.0.0");
    EXPECT_EQ(Probe::minimumSafeByChannel(u).at(ZUQUpdateChannel::beta), "3.0");
    EXPECT_EQ(Probe::appcasts(u).at(ZUQUpdateChannel::beta).entries.size(), 1u);

    // Back on beta, its stored minimum is in force at once.
    u.setChannel(ZUQUpdateChannel::beta);
    EXPECT_EQ(u.minimumSafeVersion(), "3.0");
}

TEST_F(UpdaterTest, a_feed_without_a_channel_minimum_removes_the_entry) {
    setFeed("/stable.xml", "1.2.0", {});
    ZUQUpdater& u = makeUpdater();
    u.start();
    ASSERT_TRUE(runUntil([&] { return u.minimumSafeVersion() == "1.2.0"; }));

    setFeed("/stable.xml", std::nullopt, {{"1.0", "0.9"}});  // an item's own minimum is not it
    u.checkInBackground();  // the component's loaded feed starts a refresh
    ASSERT_TRUE(runUntil([&] { return !u.minimumSafeVersion(); }));
    EXPECT_FALSE(Probe::minimumSafeByChannel(u).contains(ZUQUpdateChannel::stable));
    EXPECT_EQ(Probe::appcasts(u).at(ZUQUpdateChannel::stable).entries.size(), 1u);
}

TEST_F(UpdaterTest, set_channel_to_the_channel_in_force_does_nothing) {
    setFeed("/stable.xml", "1.2.0", {});
    const auto before = threadsNow();
    ZUQUpdater& u = makeUpdater();
    u.setChannel(ZUQUpdateChannel::stable);
    EXPECT_EQ(u.channel(), ZUQUpdateChannel::stable);
    // A refresh would run on a thread started there and then: once the queue has run and every
    // thread born since has ended, its request would have reached the server.
    ASSERT_TRUE(drainQueue());
    ASSERT_TRUE(runUntilThreadsEnded(before));
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(UpdaterTest, a_released_updater_ignores_its_refresh_in_flight_and_the_notification) {
    setFeed("/stable.xml", "1.2.0", {});
    gateLibrary("/stable.xml");
    makeUpdater();
    updater_->start();
    ASSERT_TRUE(test::eventually([&] { return requestsFor("/stable.xml", true).size() == 1; }));
    std::weak_ptr<ZUQUpdater> weak = updater_;
    updater_.reset();
    EXPECT_TRUE(weak.expired());
    releaseGate();
    centre_.post(std::string(update_framework::kWillRestartNotification));
    // The fetcher went with the updater and handed the abandoned refresh to the queue before it
    // did; the notification's delivery is queued after it.
    ASSERT_TRUE(drainQueue());
    EXPECT_FALSE(fs::exists(*markerFile()));
}

// ---- the component's questions and the schedule

TEST_F(UpdaterTest, the_component_asks_the_channel_feed_with_three_parameters) {
    setFeed("/stable.xml", std::nullopt, {{"1.5"}, {"3.0", std::nullopt, "beta"}});
    setFeed("/beta.xml", std::nullopt, {{"1.5"}, {"3.0", std::nullopt, "beta"}});
    ZUQUpdater& u = makeUpdater(ZUQUpdateChannel::stable, "1.0", std::nullopt);
    u.start();
    u.checkInBackground();
    ASSERT_TRUE(runUntil([&] { return u.availableVersion() == "1.5"; }));  // beta item not offered
    auto stable = requestsFor("/stable.xml", false);
    ASSERT_EQ(stable.size(), 1u);
    EXPECT_EQ(stable[0].query(), "version=1.0&channel=stable&arch=arm64");

    ASSERT_TRUE(runUntil([&] { return u.isRestartPending(); }));  // downloaded

    u.setChannel(ZUQUpdateChannel::beta);  // the cycle starts over on the beta feed
    clock_->advance(update_framework::kResetDelay);
    queue_.runPending();
    u.checkInBackground();
    ASSERT_TRUE(runUntil([&] { return u.availableVersion() == "3.0"; }));
    auto beta = requestsFor("/beta.xml", false);
    ASSERT_FALSE(beta.empty());
    EXPECT_EQ(beta.back().query(), "version=1.0&channel=beta&arch=arm64");
}

TEST_F(UpdaterTest, checks_run_hourly_on_the_injected_clock) {
    setFeed("/stable.xml", std::nullopt, {{"1.0"}});
    ZUQUpdater& u = makeUpdater();
    u.start();
    ASSERT_TRUE(runUntilParsed(ZUQUpdateChannel::stable));
    // Each check ends with no update, which writes the marker of the running version anew, and
    // hands the feed to the library, whose refresh then reads the minimum that names the step.
    // Once both have landed nothing is left on the queue, so a step that makes no check due
    // runs no task at all.
    int steps = 0;
    const auto checksAfter = [&](std::chrono::seconds step, bool due) {
        const std::string minimum = "1.0." + std::to_string(++steps);
        setFeed("/stable.xml", minimum, {{"1.0"}});
        ZUQUpdateMarker::remove(markerFile());
        clock_->advance(step);
        const std::size_t ran = queue_.runPending();
        if (due) {
            EXPECT_TRUE(runUntil(
                [&] { return marker().has_value() && u.minimumSafeVersion() == minimum; }));
        } else {
            EXPECT_EQ(ran, 0u) << "a check came due";
        }
        return requestsFor("/stable.xml", false).size();
    };
    EXPECT_EQ(checksAfter(update_framework::kFirstCheckDelay, true), 1u);
    EXPECT_EQ(checksAfter(3599s, false), 1u);
    EXPECT_EQ(checksAfter(1s, true), 2u);
    EXPECT_EQ(checksAfter(3600s, true), 3u);
    const auto m = marker();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "1.0");
    EXPECT_FALSE(m->ready);
    EXPECT_EQ(u.availableVersion(), std::nullopt);
}

// ---- the proceed-with-update question

struct ProceedCase {
    const char* name;
    std::optional<std::string> channelMinimum;  // of the library's feed; none: no feed is read
    FeedItem offered;
    std::optional<std::string> minimumInForce;
    bool refused;
};

class ProceedWithUpdate : public UpdaterTest, public ::testing::WithParamInterface<ProceedCase> {};

TEST_P(ProceedWithUpdate, refuses_only_below_the_minimum_that_applies) {
    const ProceedCase& c = GetParam();
    setFeed("/stable.xml", c.channelMinimum, {c.offered});
    const bool noFeed = std::string(c.name) == "no_feed_read_yet";
    if (noFeed) {
        setLibraryReply("/stable.xml", test::Reply::status_only(404));
    }
    ZUQUpdater& u = makeUpdater(ZUQUpdateChannel::stable, "1.0");
    u.start();
    if (noFeed) {
        ASSERT_TRUE(runUntilError(kUnavailable + "HTTP 404"));
    } else {
        ASSERT_TRUE(runUntilParsed(ZUQUpdateChannel::stable));
    }
    const auto errorBefore = u.lastError();
    // The refresh that the component's loaded feed starts waits at the server, so that the
    // minimum in force stays the one the question put there.
    gateLibrary("/stable.xml");
    u.checkInBackground();
    ASSERT_TRUE(runUntil([&] { return u.availableVersion() == c.offered.version; }));
    if (c.refused) {
        // A background check asked for while a cycle runs is ignored: a second one that reaches
        // the server shows the first cycle had ended, without a download, when it was asked.
        u.checkInBackground();
        ASSERT_TRUE(test::eventually([&] {
            queue_.runPending();
            return requestsFor("/stable.xml", false).size() == 2;
        }));
        EXPECT_EQ(archiveRequests(), 0u);
        EXPECT_FALSE(u.isRestartPending());
        EXPECT_FALSE(fs::exists(*markerFile()));
    } else {
        ASSERT_TRUE(runUntil([&] { return u.isRestartPending(); }));
        EXPECT_EQ(archiveRequests(), 1u);
        EXPECT_EQ(marker()->version, c.offered.version);
    }
    EXPECT_EQ(u.minimumSafeVersion(), c.minimumInForce);
    if (!noFeed) {
        EXPECT_EQ(u.lastError(), errorBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProceedWithUpdate,
    ::testing::Values(
        // 1.2 orders before 1.2.0.
        ProceedCase{"short_form_below", "1.2.0", {"1.2"}, "1.2.0", true},
        ProceedCase{"equal", "1.2.0", {"1.2.0"}, "1.2.0", false},
        ProceedCase{"above", "1.2.0", {"1.3"}, "1.2.0", false},
        ProceedCase{"own_minimum_refuses", "1.0", {"1.3", "1.5"}, "1.5", true},
        ProceedCase{"own_minimum_allows", "2.0", {"1.3", "1.1"}, "1.1", false},
        ProceedCase{"empty_minimum", "9.0", {"1.3", std::nullopt, std::nullopt, ""}, "", false},
        ProceedCase{"no_minimum", std::nullopt, {"1.3"}, std::nullopt, false},
        ProceedCase{"no_feed_read_yet", "9.0", {"1.3"}, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the signing team

TEST_F(UpdaterTest, verify_team_identifier_compares_the_running_application_team) {
    EXPECT_TRUE(makeUpdater().verifyTeamIdentifier());
    EXPECT_TRUE(makeUpdater(ZUQUpdateChannel::stable, "1.0", std::nullopt).verifyTeamIdentifier());
    EXPECT_TRUE(makeUpdater(ZUQUpdateChannel::stable, "1.0", "").verifyTeamIdentifier());
    auto mismatch = makeUpdater(ZUQUpdateChannel::stable, "1.0", "TEAM2").verifyTeamIdentifier();
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().errorDescription(), "配布元が違います: TEAM1 (期待 TEAM2)");

    // This platform's code signing knows no team: an unsigned application.
    updater_ =
        ZUQUpdater::init(configuration("TEAM1"), ZUQUpdateChannel::stable, "1.0", markerFile(),
                         {&queue_, &centre_, &platform::systemCodeSigning(), installed_});
    EXPECT_EQ(updater_->verifyTeamIdentifier().error().errorDescription(),
              "配布元が違います: 署名なし (期待 TEAM1)");
}

TEST_F(UpdaterTest, a_team_mismatch_after_the_download_is_recorded_and_marks_nothing_ready) {
    setFeed("/stable.xml", std::nullopt, {{"2.0"}});
    ZUQUpdater& u = makeUpdater(ZUQUpdateChannel::stable, "1.0", "TEAM2");
    u.start();
    u.checkInBackground();
    const std::string mismatch = "配布元が違います: TEAM1 (期待 TEAM2)";
    ASSERT_TRUE(runUntilError(mismatch));
    EXPECT_EQ(archiveRequests(), 1u);
    EXPECT_EQ(u.availableVersion(), "2.0");
    EXPECT_FALSE(u.isRestartPending());
    EXPECT_FALSE(fs::exists(*markerFile()));
}

TEST_F(UpdaterTest, a_failed_download_ends_as_no_update_and_a_later_relaunch_does_nothing) {
    setFeed("/stable.xml", std::nullopt, {{"2.0"}});
    {
        std::lock_guard lock(mutex_);
        archiveGone_ = true;
    }
    ZUQUpdater& u = makeUpdater();
    u.start();
    u.checkInBackground();
    ASSERT_TRUE(runUntil([&] { return marker().has_value(); }));
    EXPECT_EQ(archiveRequests(), 1u);
    EXPECT_EQ(u.availableVersion(), std::nullopt);  // found 2.0, then no update
    EXPECT_FALSE(u.isRestartPending());
    const auto written = test::readFile(*markerFile());
    EXPECT_EQ(marker()->version, "1.0");
    EXPECT_FALSE(marker()->ready);

    centre_.post(std::string(update_framework::kWillRestartNotification));
    ASSERT_TRUE(drainQueue());  // the delivery has run
    EXPECT_EQ(test::readFile(*markerFile()), written);
}

// ---- a whole update

TEST_F(UpdaterTest, a_whole_update_from_refusal_to_relaunch_and_the_next_launch) {
    // First the feed offers 1.2 under a channel minimum of 1.5: refused.
    setFeed("/stable.xml", "1.5", {{"1.2"}});
    ZUQUpdater& u = makeUpdater(ZUQUpdateChannel::stable, "1.0");
    u.start();
    ASSERT_TRUE(runUntil([&] { return u.minimumSafeVersion() == "1.5"; }));
    u.checkForUpdates();
    ASSERT_TRUE(runUntil([&] { return u.availableVersion() == "1.2"; }));
    // A check asked for while a cycle runs only takes it over: a second one that reaches its
    // answer (which starts the library's refresh, the third request after start's and the first
    // check's) shows the first cycle ended without a download.
    u.checkForUpdates();
    ASSERT_TRUE(runUntil([&] { return requestsFor("/stable.xml", true).size() == 3; }));
    EXPECT_EQ(requestsFor("/stable.xml", false).size(), 2u);
    EXPECT_EQ(archiveRequests(), 0u);
    EXPECT_FALSE(fs::exists(*markerFile()));

    // Then 2.0: downloaded, team confirmed, installed and relaunched.
    setFeed("/stable.xml", "1.5", {{"2.0"}});
    u.checkForUpdates();
    ASSERT_TRUE(test::eventually([&] {
        queue_.runPending();
        return test::readFile(newApp_.ranMarker) == "2.0\n";
    }));
    EXPECT_EQ(u.availableVersion(), "2.0");
    EXPECT_FALSE(u.isRestartPending());  // the restart is under way
    EXPECT_EQ(u.lastError(), std::nullopt);
    auto m = marker();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, ZUQUpdateMarker("2.0", ZUQUpdateChannel::stable, true, true, false, "1.5",
                                  m->checkedAt));
    EXPECT_EQ(platform::Bundle::at(installed_)->infoString("CFBundleShortVersionString"), "2.0");
    EXPECT_EQ(terminated_, 1);

    // The next launch runs 2.0 and finds the marker.
    updater_.reset();
    ZUQUpdater& next = makeUpdater(ZUQUpdateChannel::stable, "2.0");
    EXPECT_EQ(next.updatedVersion(), "2.0");
    EXPECT_FALSE(next.isRestartPending());
    m = marker();
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->updated);
    EXPECT_FALSE(m->ready);
    EXPECT_EQ(m->minimumSafeVersion, "1.5");
}

TEST_F(UpdaterTest, background_checks_leave_a_downloaded_update_waiting_until_the_users_check) {
    setFeed("/stable.xml", std::nullopt, {{"2.0"}});
    ZUQUpdater& u = makeUpdater();
    u.start();
    // The scheduled checks: the first downloads, the next ones find the update waiting. Each
    // writes the marker once it is done with the update, which is the sure point to look at.
    for (auto step : {update_framework::kFirstCheckDelay, std::chrono::seconds(3600),
                      std::chrono::seconds(3600)}) {
        ZUQUpdateMarker::remove(markerFile());
        clock_->advance(step);
        ASSERT_TRUE(runUntil([&] { return marker().has_value(); }));
        const auto m = marker();
        EXPECT_EQ(m->version, "2.0");
        EXPECT_TRUE(m->ready);
        EXPECT_FALSE(m->restarting);
        EXPECT_TRUE(u.isRestartPending());
        EXPECT_EQ(u.availableVersion(), "2.0");
        // Nothing was extracted, installed or relaunched; the application runs on.
        EXPECT_EQ(platform::Bundle::at(installed_)->infoString("CFBundleShortVersionString"), "1.0");
        EXPECT_EQ(terminated_, 0);
        EXPECT_FALSE(fs::exists(oldApp_.ranMarker));
    }
    EXPECT_EQ(archiveRequests(), 1u);

    // The user's check installs the waiting update at once and ends the application.
    u.checkForUpdates();
    ASSERT_TRUE(runUntil([&] { return terminated_ == 1; }));
    EXPECT_EQ(platform::Bundle::at(installed_)->infoString("CFBundleShortVersionString"), "2.0");
    EXPECT_TRUE(marker()->restarting);
    EXPECT_EQ(archiveRequests(), 1u);
    ASSERT_TRUE(test::eventually([&] { return test::readFile(newApp_.ranMarker) == "2.0\n"; }));
}

TEST_F(UpdaterTest, a_check_whose_feed_cannot_be_loaded_leaves_a_downloaded_update_waiting) {
    ZUQUpdater& u = downloadAndWait();
    ASSERT_TRUE(u.isRestartPending());

    // No feed at all, then one that cannot be read: each check writes the marker once it is done
    // with the update, which is the sure point to look at.
    for (const std::optional<std::string>& feed :
         {std::optional<std::string>(), std::optional<std::string>("<rss><channel>")}) {
        {
            std::lock_guard lock(mutex_);
            if (feed) {
                feeds_["/stable.xml"] = *feed;
            } else {
                feeds_.erase("/stable.xml");
            }
        }
        ZUQUpdateMarker::remove(markerFile());
        u.checkInBackground();
        ASSERT_TRUE(runUntil([&] { return marker().has_value(); }));
        EXPECT_TRUE(u.isRestartPending()) << feed.value_or("none");
        EXPECT_EQ(u.availableVersion(), "2.0");
        const auto m = marker();
        EXPECT_EQ(m->version, "2.0");
        EXPECT_TRUE(m->ready);
        EXPECT_FALSE(m->restarting);
    }

    // The user's check installs what waits, without a second download.
    setFeed("/stable.xml", std::nullopt, {{"2.0"}});
    u.checkForUpdates();
    ASSERT_TRUE(runUntil([&] { return terminated_ == 1; }));
    EXPECT_EQ(archiveRequests(), 1u);
    ASSERT_TRUE(test::eventually([&] { return test::readFile(newApp_.ranMarker) == "2.0\n"; }));
}

TEST_F(UpdaterTest, a_withdrawn_update_stays_withdrawn_when_the_feed_then_fails) {
    ZUQUpdater& u = downloadAndWait();
    ASSERT_TRUE(u.isRestartPending());
    ASSERT_EQ(beside().size(), 2u);  // the application and the update's folder

    // The feed withdraws 2.0: nothing newer than the running version.
    setFeed("/stable.xml", std::nullopt, {{"1.0"}});
    ZUQUpdateMarker::remove(markerFile());
    u.checkInBackground();
    ASSERT_TRUE(runUntil([&] { return marker().has_value(); }));
    EXPECT_FALSE(u.isRestartPending());
    EXPECT_EQ(u.availableVersion(), std::nullopt);
    EXPECT_EQ(beside(), Strings{"Zuq.app"});

    // Then the feed cannot be loaded, for a quiet check and for the user's: each writes the marker
    // of the running version once it is done, which is the sure point to look at.
    {
        std::lock_guard lock(mutex_);
        feeds_.erase("/stable.xml");
    }
    for (const bool user : {false, true}) {
        ZUQUpdateMarker::remove(markerFile());
        if (user) {
            u.checkForUpdates();
        } else {
            u.checkInBackground();
        }
        ASSERT_TRUE(runUntil([&] { return marker().has_value(); }));
        EXPECT_FALSE(u.isRestartPending()) << user;
        EXPECT_EQ(u.availableVersion(), std::nullopt);
        EXPECT_EQ(marker()->version, "1.0");
        EXPECT_FALSE(marker()->ready);
    }
    EXPECT_EQ(terminated_, 0);
    EXPECT_EQ(platform::Bundle::at(installed_)->infoString("CFBundleShortVersionString"), "1.0");
    EXPECT_EQ(beside(), Strings{"Zuq.app"});
    EXPECT_EQ(archiveRequests(), 1u);
}

// Two updaters of one host, both with 2.0 downloaded, whose users' checks run together, in a host
// whose terminate returns: the application is replaced once, and the marker stays the one that
// installation wrote.
TEST_F(UpdaterTest, two_updaters_in_one_process_install_once_and_the_next_launch_sees_it) {
    const fs::path copies = countNewCopies();
    setFeed("/stable.xml", std::nullopt, {{"2.0"}});
    terminateEnds_ = false;
    ZUQUpdater& first = makeUpdater();
    auto second = ZUQUpdater::init(configuration(), ZUQUpdateChannel::stable, "1.0", markerFile(),
                                   environment());
    for (ZUQUpdater* u : {&first, second.get()}) {
        u->start();
        u->checkInBackground();
    }
    ASSERT_TRUE(runUntil([&] { return first.isRestartPending() && second->isRestartPending(); }));
    ASSERT_EQ(beside().size(), 3u);  // a folder of each
    const auto children = test::childProcesses();
    const auto threads = threadsNow();

    first.checkForUpdates();
    second->checkForUpdates();
    // One installs and removes its folder; the other's folder goes when it ends.
    ASSERT_TRUE(runUntil([&] { return terminated_ == 1 && beside() == Strings{"Zuq.app"}; }));
    ASSERT_TRUE(runUntilThreadsEnded(threads));
    ASSERT_TRUE(drainQueue());
    EXPECT_EQ(terminated_, 1);
    EXPECT_EQ(archiveRequests(), 2u);
    EXPECT_EQ(platform::Bundle::at(installed_)->infoString("CFBundleShortVersionString"), "2.0");
    const auto m = marker();
    ASSERT_TRUE(m);
    EXPECT_EQ(*m, ZUQUpdateMarker("2.0", ZUQUpdateChannel::stable, true, true, false, std::nullopt,
                                  m->checkedAt));

    // One relauncher waits; once the old version ends, one new copy starts.
    auto relaunchers = test::childProcesses();
    std::erase_if(relaunchers, [&](pid_t pid) {
        return pid == running_.pid() || std::ranges::count(children, pid) != 0;
    });
    ASSERT_EQ(relaunchers.size(), 1u);
    running_.end();
    int status = 0;
    ASSERT_EQ(::waitpid(relaunchers[0], &status, 0), relaunchers[0]);
    EXPECT_EQ(test::readFile(copies), std::to_string(relaunchers[0]) + "\n");

    // The next launch runs 2.0 and reports it as the version updated to.
    second.reset();
    ZUQUpdater& next = makeUpdater(ZUQUpdateChannel::stable, "2.0");
    EXPECT_EQ(next.updatedVersion(), "2.0");
    EXPECT_FALSE(next.isRestartPending());
}

TEST_F(UpdaterTest, a_host_whose_terminate_returns_keeps_the_marker_and_gets_one_new_copy) {
    const fs::path copies = countNewCopies();
    setFeed("/stable.xml", std::nullopt, {{"2.0"}});
    terminateEnds_ = false;  // the user cancelled quitting: the old version runs on
    ZUQUpdater& u = makeUpdater();
    u.start();
    u.checkForUpdates();
    ASSERT_TRUE(runUntil([&] { return terminated_ == 1; }));
    const std::string installedMarker = test::readFile(*markerFile());
    ASSERT_TRUE(marker()->restarting);

    // Later checks, also those of the updater stopped and started again, change nothing.
    ASSERT_TRUE(checkEveryWay(u));
    u.stop();
    u.start();
    ASSERT_TRUE(checkEveryWay(u));
    EXPECT_EQ(terminated_, 1);
    EXPECT_EQ(archiveRequests(), 1u);
    EXPECT_EQ(requestsFor("/stable.xml", false).size(), 1u);
    EXPECT_EQ(test::readFile(*markerFile()), installedMarker);
    EXPECT_EQ(u.availableVersion(), "2.0");
    EXPECT_FALSE(u.isRestartPending());
    EXPECT_FALSE(fs::exists(copies));

    // The new version starts when the old one ends, once: the relaunchers are this process's
    // children, and once all have ended every copy has written its line.
    running_.end();
    int status = 0;
    while (::waitpid(-1, &status, 0) > 0) {
    }
    EXPECT_EQ(std::ranges::count(test::readFile(copies), '\n'), 1);
}

TEST_F(UpdaterTest, a_users_check_during_a_background_download_installs_once_it_completes) {
    setFeed("/stable.xml", std::nullopt, {{"2.0"}});
    ZUQUpdater& u = makeUpdater();
    u.start();
    gateArchive();
    u.checkInBackground();
    ASSERT_TRUE(test::eventually([&] {
        queue_.runPending();
        return archiveRequests() == 1;
    }));
    u.checkForUpdates();
    releaseArchive();
    ASSERT_TRUE(runUntil([&] { return terminated_ == 1; }));
    EXPECT_EQ(platform::Bundle::at(installed_)->infoString("CFBundleShortVersionString"), "2.0");
    EXPECT_EQ(archiveRequests(), 1u);
    EXPECT_EQ(requestsFor("/stable.xml", false).size(), 1u);
    ASSERT_TRUE(test::eventually([&] { return test::readFile(newApp_.ranMarker) == "2.0\n"; }));
}

TEST_F(UpdaterTest, a_stopped_updater_ignores_the_will_restart_notification_and_starts_again) {
    ZUQUpdater& u = downloadAndWait();
    ASSERT_TRUE(u.isRestartPending());
    u.stop();
    centre_.post(std::string(update_framework::kWillRestartNotification));
    ASSERT_TRUE(drainQueue());  // the delivery has run
    EXPECT_TRUE(u.isRestartPending());
    EXPECT_FALSE(marker()->restarting);

    u.start();
    centre_.post(std::string(update_framework::kWillRestartNotification));
    ASSERT_TRUE(runUntil([&] { return !u.isRestartPending(); }));
    EXPECT_TRUE(marker()->restarting);
}

}  // namespace
}  // namespace zuq::updater
