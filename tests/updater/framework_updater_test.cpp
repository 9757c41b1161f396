// The updater against a real HTTPS feed on loopback: scheduled and user-initiated cycles from the
// check to the relaunched new executable, and every refusal on the way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/fd.hpp"
#include "platform/bundle/bundle.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/relaunchers.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/stand_in_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/update_fixtures.hpp"
#include "updater/framework/names.hpp"
#include "updater/framework/updater.hpp"
#include "updater/framework/work_folder.hpp"

namespace zuq::update_framework {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArchiveEntry;
using Type = ArchiveEntry::Type;

constexpr auto kWait = 30s;  // only ends a hung test

std::string kindName(NoUpdateReason::Kind kind) {
    switch (kind) {
        case NoUpdateReason::Kind::upToDate:
            return "upToDate";
        case NoUpdateReason::Kind::checkFailed:
            return "checkFailed";
        case NoUpdateReason::Kind::downloadFailed:
            return "downloadFailed";
        case NoUpdateReason::Kind::signatureRefused:
            return "signatureRefused";
        case NoUpdateReason::Kind::extractionFailed:
            return "extractionFailed";
        case NoUpdateReason::Kind::installationFailed:
            return "installationFailed";
        case NoUpdateReason::Kind::relaunchFailed:
            return "relaunchFailed";
        case NoUpdateReason::Kind::relaunchPending:
            return "relaunchPending";
    }
    return "?";
}

// Records every question and callback, in order, and checks that each arrives on the thread that
// runs the main queue.
struct RecordingDelegate : UpdaterDelegate {
    std::vector<std::string> events;
    std::optional<std::string> feed;
    std::set<std::string> channels;
    std::vector<FeedParameter> parameters{{"version", "1.0", "Version", "1.0"},
                                          {"channel", "stable", "Channel", "stable"},
                                          {"note", "a b&c=d/é", "Note", "a b&c=d/é"}};
    std::optional<std::string> refusal;
    std::optional<NoUpdateReason> reason;
    std::thread::id mainThread = std::this_thread::get_id();
    bool offMainThread = false;
    // Runs after an event is recorded; may destroy the controller.
    std::function<void(const std::string&)> after;

    void record(std::string event) {
        offMainThread = offMainThread || std::this_thread::get_id() != mainThread;
        events.push_back(event);
        if (after) {
            after(event);
        }
    }
    bool saw(const std::string& event) const {
        return std::find(events.begin(), events.end(), event) != events.end();
    }

    std::optional<std::string> feedUrl(Updater&) override {
        record("feedUrl");
        return feed;
    }
    std::set<std::string> allowedChannels(Updater&) override {
        record("allowedChannels");
        return channels;
    }
    std::vector<FeedParameter> feedParameters(Updater&, bool profile) override {
        record(profile ? "feedParameters with profile" : "feedParameters");
        return parameters;
    }
    void appcastLoaded(Updater&, const Appcast& appcast) override {
        record("appcastLoaded " + std::to_string(appcast.items.size()));
    }
    void updateFound(Updater&, const UpdateItem& item) override {
        record("updateFound " + item.displayVersion());
    }
    void noUpdateFound(Updater&, const NoUpdateReason& why) override {
        reason = why;
        record("noUpdateFound " + kindName(why.kind));
    }
    std::expected<void, std::string> mayProceed(Updater&, const UpdateItem& item,
                                                CheckKind kind) override {
        record("mayProceed " + item.displayVersion() +
               (kind == CheckKind::userInitiated ? " user" : " background"));
        if (refusal) {
            return std::unexpected(*refusal);
        }
        return {};
    }
    void updateDownloaded(Updater&, const UpdateItem& item) override {
        record("updateDownloaded " + item.displayVersion());
    }
    void willExtract(Updater&, const UpdateItem& item) override {
        record("willExtract " + item.displayVersion());
    }
    void willInstall(Updater&, const UpdateItem& item) override {
        record("willInstall " + item.displayVersion());
    }
    void willRelaunch(Updater&) override { record("willRelaunch"); }
};

// An item of the feed.
struct Item {
    std::string shortVersion;
    std::string url;
    std::uint64_t length = 0;
    std::string signature;
    std::optional<std::string> channel;
};

std::string appcastOf(const std::vector<Item>& items) {
    const std::string prefix(kAppcastPrefix.substr(0, kAppcastPrefix.size() - 1));
    std::string text =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" xmlns:" + prefix + "=\"" +
        std::string(kAppcastNamespace) + "\"><channel>\n";
    const auto attribute = [](std::string_view name, const std::string& value) {
        return " " + std::string(name) + "=\"" + value + "\"";
    };
    for (const auto& item : items) {
        text += "<item><title>" + item.shortVersion + "</title>";
        if (item.channel) {
            text += "<" + std::string(kChannel) + ">" + *item.channel + "</" +
                    std::string(kChannel) + ">";
        }
        text += "<enclosure" + attribute("url", item.url) +
                attribute("length", std::to_string(item.length)) +
                attribute("type", "application/octet-stream") +
                attribute(kVersion, item.shortVersion) +
                attribute(kShortVersionString, item.shortVersion) +
                attribute(kEdSignature, item.signature) + "/></item>\n";
    }
    return text + "</channel></rss>\n";
}

class UpdateCycle : public ::testing::Test {
  protected:
    UpdateCycle()
        : server_([this](const test::Request& request) { return serve(request); }),
          caFile_("ZUQ_CA_FILE", server_.ca_file().c_str()) {
        oldApp_.publicKey = key_.publicKeyBase64();
        oldApp_.ranMarker = dir_ / "ran";
        newApp_ = oldApp_;
        newApp_.shortVersion = "2.0";
        test::writeApplication(installed_, oldApp_);
        setArchive(test::makeArchive(test::applicationEntries("Zuq.app", newApp_),
                                     test::ArchiveFormat::tarGz));
        delegate_.feed = server_.url("127.0.0.1", "/appcast.xml");
        centre_.addObserver(std::string(kWillRestartNotification),
                            [this](const platform::Notification& n) {
                                delegate_.record(controller_ && n.sender == &controller_->updater()
                                                     ? "willRestart notification"
                                                     : "willRestart from a stranger");
                            });
        controller_ = std::make_unique<UpdaterController>(delegate_, environment());
    }

    ~UpdateCycle() override {
        controller_.reset();
        releaseArchive();
    }

    // The stand-in process is the running application: the relauncher waits for it, and ending
    // the application ends it.
    UpdaterEnvironment environment() {
        return UpdaterEnvironment{queue_, centre_, installed_, running_.pid(), [this] {
                                      delegate_.record("terminate");
                                      running_.end();
                                  }};
    }

    // Holds every archive download at the server until releaseArchive().
    void holdArchive() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    void releaseArchive() {
        {
            std::lock_guard lock(mutex_);
            holding_ = false;
        }
        released_.notify_all();
    }
    bool archiveHeld() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

    // The archive served at /Zuq-2.0.tar.gz, signed with the application's key, and the feed that
    // offers it as 2.0.
    void setArchive(std::string bytes, std::optional<std::string> signature = std::nullopt) {
        std::lock_guard lock(mutex_);
        archive_ = std::move(bytes);
        items_ = {Item{"2.0", server_.url("127.0.0.1", "/Zuq-2.0.tar.gz"), archive_.size(),
                       signature ? *signature : key_.signBase64(archive_), std::nullopt}};
    }
    void setItems(std::vector<Item> items) {
        std::lock_guard lock(mutex_);
        items_ = std::move(items);
    }
    void setFeedReply(std::optional<test::Reply> reply) {
        std::lock_guard lock(mutex_);
        feedReply_ = std::move(reply);
    }

    test::Reply serve(const test::Request& request) {
        std::unique_lock lock(mutex_);
        if (request.path() == "/appcast.xml") {
            return feedReply_ ? *feedReply_
                              : test::Reply::text(appcastOf(items_), 200, "application/rss+xml");
        }
        if (request.path() == "/Zuq-2.0.tar.gz") {
            held_ = holding_;
            released_.wait(lock, [&] { return !holding_; });
            held_ = false;
            test::Reply reply = test::Reply::text(archive_, 200, "application/octet-stream");
            reply.bytes_per_second = archiveRate_;
            return reply;
        }
        return test::Reply::status_only(404);
    }

    std::size_t requestsFor(const std::string& path) const {
        std::size_t n = 0;
        for (const auto& request : server_.requests()) {
            n += request.path() == path ? 1 : 0;
        }
        return n;
    }

    Updater& updater() { return controller_->updater(); }

    // Runs every task already on the queue: a sure point after which nothing that was under way
    // when the updater went can still reach the delegate (its workers are joined, so whatever
    // they posted is queued before this).
    bool drainQueue() {
        bool drained = false;
        queue_.post([&] { drained = true; });
        return queue_.runUntil([&] { return drained; }, kWait);
    }

    bool runUntilEvent(const std::string& event) {
        return queue_.runUntil([&] { return delegate_.saw(event); }, kWait);
    }
    // Runs the queue until the cycle in progress has ended.
    bool runUntilIdle() {
        return queue_.runUntil([&] { return !updater().busy(); }, kWait);
    }
    // Runs one check to its end, the user's or a quiet one, and gives what it told the delegate.
    std::vector<std::string> eventsOfCheck(bool user) {
        delegate_.events.clear();
        if (user) {
            controller_->checkNow();
        } else {
            updater().checkInBackground();
        }
        EXPECT_TRUE(runUntilIdle());
        return delegate_.events;
    }

    std::string installedVersion() const {
        return platform::Bundle::at(installed_)
            ->infoString("CFBundleShortVersionString")
            .value_or("");
    }
    // The names in the folder that holds the application, sorted.
    std::vector<std::string> beside() const { return test::namesIn(installed_.parent_path()); }
    // The installed application is the old one and nothing else was left beside it.
    void expectUntouched() {
        EXPECT_EQ(installedVersion(), "1.0");
        EXPECT_EQ(test::readFile(installed_ / "Contents/MacOS/Zuq"),
                  test::executableScript(oldApp_));
        EXPECT_EQ(beside(), std::vector<std::string>{"Zuq.app"});
        EXPECT_FALSE(fs::exists(oldApp_.ranMarker));
    }
    // Starts the updater and lets a background check download 2.0, which then waits.
    void downloadAndWait() {
        updater().setAutomaticDownloads(true);
        ASSERT_TRUE(updater().start());
        updater().checkInBackground();
        ASSERT_TRUE(runUntilEvent("updateDownloaded 2.0"));
        ASSERT_TRUE(runUntilIdle());
    }
    // The archive of the new application as newApp_ now is, offered as 2.0.
    void setNewApplication() {
        setArchive(test::makeArchive(test::applicationEntries("Zuq.app", newApp_),
                                     test::ArchiveFormat::tarGz));
    }

    std::vector<std::string> checkEvents(const std::string& version, std::size_t items = 1) {
        return {"feedUrl", "feedParameters", "appcastLoaded " + std::to_string(items),
                "allowedChannels", "updateFound " + version};
    }

    test::TempDir dir_;
    fs::path installed_ = dir_ / "Applications" / "Zuq.app";
    test::Ed25519Key key_;
    test::Application oldApp_;
    test::Application newApp_;
    test::StandInProcess running_;
    mutable std::mutex mutex_;  // guards what the server thread reads below
    std::condition_variable released_;
    bool holding_ = false;
    bool held_ = false;  // an archive request waits at the server
    std::string archive_;
    std::uint64_t archiveRate_ = 0;  // bytes a second the archive is sent at; 0: at once
    std::vector<Item> items_;
    std::optional<test::Reply> feedReply_;
    test::HttpsServer server_;
    test::ScopedEnv caFile_;
    std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
    platform::MainQueue queue_{clock_};
    platform::NotificationCenter centre_{queue_};
    RecordingDelegate delegate_;
    std::unique_ptr<UpdaterController> controller_;
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(UpdateCycle, scheduled_cycles_only_download_and_a_user_check_installs_and_ends_the_app) {
    Updater& u = updater();
    u.setAutomaticChecks(true);
    u.setAutomaticDownloads(true);
    u.setCheckInterval(3600s);
    ASSERT_TRUE(u.start());

    // The first check comes soon after start, from the schedule.
    clock_->advance(kFirstCheckDelay - 1s);
    queue_.runPending();
    EXPECT_TRUE(server_.requests().empty());
    clock_->advance(1s);
    ASSERT_TRUE(runUntilEvent("updateDownloaded 2.0"));
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(delegate_.events,
              (checkEvents("2.0") +
               std::vector<std::string>{"mayProceed 2.0 background", "updateDownloaded 2.0"}));
    EXPECT_EQ(installedVersion(), "1.0");  // a background cycle stops once downloaded

    const auto feedRequest = server_.requests().front();
    EXPECT_EQ(feedRequest.target,
              "/appcast.xml?version=1.0&channel=stable&note=a%20b%26c%3Dd%2F%C3%A9");
    EXPECT_EQ(feedRequest.header("User-Agent"), "ZUQ");

    // The next scheduled checks find the waiting update and leave it waiting: nothing is
    // extracted, installed or relaunched, and the application goes on running.
    for (int hour = 1; hour <= 2; ++hour) {
        delegate_.events.clear();
        clock_->advance(3600s);
        ASSERT_TRUE(runUntilEvent("updateDownloaded 2.0"));
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(delegate_.events,
                  (checkEvents("2.0") + std::vector<std::string>{"mayProceed 2.0 background",
                                                                 "updateDownloaded 2.0"}));
        EXPECT_EQ(requestsFor("/appcast.xml"), 1u + hour);
    }
    EXPECT_EQ(installedVersion(), "1.0");
    EXPECT_GT(running_.pid(), 0);

    // The user's check installs the waiting archive at once, then ends the application; the new
    // one starts only after it.
    delegate_.events.clear();
    controller_->checkNow();
    ASSERT_TRUE(runUntilEvent("terminate"));
    EXPECT_EQ(delegate_.events,
              (checkEvents("2.0") +
               std::vector<std::string>{"mayProceed 2.0 user", "willExtract 2.0", "willInstall 2.0",
                                        "willRestart notification", "willRelaunch", "terminate"}));
    EXPECT_FALSE(delegate_.offMainThread);
    EXPECT_EQ(installedVersion(), "2.0");
    ASSERT_TRUE(test::eventually([&] { return test::readFile(newApp_.ranMarker) == "2.0\n"; }));
    EXPECT_EQ(requestsFor("/Zuq-2.0.tar.gz"), 1u);  // the waiting archive was not fetched again
    EXPECT_FALSE(updater().busy());
    EXPECT_EQ(beside(), std::vector<std::string>{"Zuq.app"});  // old app and archive removed
}

TEST_F(UpdateCycle, a_user_initiated_check_goes_on_to_install_at_once) {
    ASSERT_TRUE(updater().start());
    controller_->checkNow();
    ASSERT_TRUE(runUntilEvent("terminate"));
    EXPECT_EQ(delegate_.events,
              (checkEvents("2.0") +
               std::vector<std::string>{"mayProceed 2.0 user", "updateDownloaded 2.0",
                                        "willExtract 2.0", "willInstall 2.0",
                                        "willRestart notification", "willRelaunch", "terminate"}));
    ASSERT_TRUE(test::eventually([&] { return test::readFile(newApp_.ranMarker) == "2.0\n"; }));
}

TEST_F(UpdateCycle, a_user_check_during_a_background_download_installs_once_it_completes) {
    updater().setAutomaticDownloads(true);
    ASSERT_TRUE(updater().start());
    holdArchive();
    updater().checkInBackground();
    ASSERT_TRUE(test::eventually([&] {
        queue_.runPending();
        return archiveHeld();
    }));
    controller_->checkNow();  // the background cycle becomes the user's
    updater().checkInBackground();  // and a later background check changes nothing
    releaseArchive();
    ASSERT_TRUE(runUntilEvent("terminate"));
    EXPECT_EQ(delegate_.events,
              (checkEvents("2.0") +
               std::vector<std::string>{"mayProceed 2.0 background", "updateDownloaded 2.0",
                                        "willExtract 2.0", "willInstall 2.0",
                                        "willRestart notification", "willRelaunch", "terminate"}));
    EXPECT_EQ(requestsFor("/appcast.xml"), 1u);
    EXPECT_EQ(requestsFor("/Zuq-2.0.tar.gz"), 1u);
    EXPECT_EQ(installedVersion(), "2.0");
    ASSERT_TRUE(test::eventually([&] { return test::readFile(newApp_.ranMarker) == "2.0\n"; }));
}

TEST_F(UpdateCycle, an_application_that_ends_on_the_notification_still_gets_the_new_one) {
    centre_.addObserver(std::string(kWillRestartNotification),
                        [this](const platform::Notification&) { running_.end(); });
    ASSERT_TRUE(updater().start());
    controller_->checkNow();
    ASSERT_TRUE(runUntilEvent("terminate"));
    ASSERT_TRUE(test::eventually([&] { return test::readFile(newApp_.ranMarker) == "2.0\n"; }));
}

TEST_F(UpdateCycle, the_new_application_starts_in_the_old_ones_working_folder_by_its_path) {
    // The running application works inside itself, in a folder that the new one has too, or in
    // one that only the old one has.
    fs::create_directories(installed_ / "Contents/Plugins");
    const fs::path ran = dir_ / "cwd";
    newApp_.script = "#!/bin/sh\nreadlink /proc/$$/cwd > '" + ran.string() + "'\n";
    setNewApplication();
    for (const auto& [inside, expected] :
         {std::pair{fs::path("Contents/MacOS"), fs::canonical(installed_ / "Contents/MacOS")},
          std::pair{fs::path("Contents/Plugins"), fs::path("/")}}) {
        SCOPED_TRACE(inside);
        test::writeApplication(installed_, oldApp_);
        fs::create_directories(installed_ / "Contents/Plugins");
        test::StandInProcess application(installed_ / inside);
        controller_ = std::make_unique<UpdaterController>(
            delegate_, UpdaterEnvironment{queue_, centre_, installed_, application.pid(),
                                          [&] { application.end(); }});
        ASSERT_TRUE(updater().start());
        controller_->checkNow();
        ASSERT_TRUE(queue_.runUntil([&] { return application.pid() < 0; }, kWait));
        ASSERT_TRUE(test::eventually(
            [&] { return test::readFile(ran) == expected.string() + "\n"; }))
            << test::readFile(ran);
        fs::remove(ran);
    }
}

TEST_F(UpdateCycle, a_host_whose_terminate_returns_gets_one_new_copy_and_checks_no_more) {
    // Each new copy adds a line: a second one would show.
    const fs::path copies = dir_ / "copies";
    newApp_.script = test::countingScript(copies);
    setNewApplication();
    const auto before = test::childProcesses();
    // The user cancelled quitting: terminate returns and the old version goes on running.
    const auto cancelling = [&] {
        return UpdaterEnvironment{queue_, centre_, installed_, running_.pid(),
                                  [&] { delegate_.record("terminate"); }};
    };
    controller_ = std::make_unique<UpdaterController>(delegate_, cancelling());
    updater().setAutomaticChecks(true);
    updater().setAutomaticDownloads(true);
    ASSERT_TRUE(updater().start());
    controller_->checkNow();
    ASSERT_TRUE(runUntilEvent("terminate"));
    ASSERT_TRUE(runUntilIdle());

    // Every later check ends at once, the scheduled ones stop, and a component made afresh in
    // this process (a host that drops its updater and makes another) knows it too.
    delegate_.events.clear();
    controller_->checkNow();
    ASSERT_TRUE(runUntilIdle());
    updater().checkInBackground();
    ASSERT_TRUE(runUntilIdle());
    clock_->advance(kFirstCheckDelay + 3600s);
    queue_.runPending();
    ASSERT_TRUE(runUntilIdle());
    controller_ = std::make_unique<UpdaterController>(delegate_, cancelling());
    updater().setAutomaticChecks(true);
    ASSERT_TRUE(updater().start());
    controller_->checkNow();
    ASSERT_TRUE(runUntilIdle());
    clock_->advance(kFirstCheckDelay + 3600s);
    queue_.runPending();
    ASSERT_TRUE(runUntilIdle());
    const std::string pending = "noUpdateFound relaunchPending";
    EXPECT_EQ(delegate_.events, (std::vector<std::string>{pending, pending, pending}));
    EXPECT_EQ(requestsFor("/appcast.xml"), 1u);
    EXPECT_EQ(requestsFor("/Zuq-2.0.tar.gz"), 1u);

    // One relauncher waits; when the application ends, one new copy starts.
    auto relaunchers = test::childProcesses();
    std::erase_if(relaunchers, [&](pid_t pid) {
        return pid == running_.pid() || std::ranges::count(before, pid) != 0;
    });
    ASSERT_EQ(relaunchers.size(), 1u);
    ASSERT_TRUE(test::eventually([&] { return test::waitingBeforeExec(relaunchers[0]); }));
    running_.end();
    int status = 0;
    ASSERT_EQ(::waitpid(relaunchers[0], &status, 0), relaunchers[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::readFile(copies), std::to_string(relaunchers[0]) + "\n");
}

// ---- two updaters in one process, over one application

class TwoUpdaters : public UpdateCycle {
  protected:
    TwoUpdaters() {
        // Each new copy adds a line: a second one would show.
        newApp_.script = test::countingScript(copies_);
        setNewApplication();
        other_.feed = delegate_.feed;
        controller_ = std::make_unique<UpdaterController>(delegate_, environmentOf(delegate_));
        second_ = std::make_unique<UpdaterController>(other_, environmentOf(other_));
        centre_.addObserver(std::string(kWillRestartNotification),
                            [this](const platform::Notification& n) {
                                if (second_ && n.sender == &second_->updater()) {
                                    other_.record("willRestart notification");
                                }
                            });
    }
    ~TwoUpdaters() override { second_.reset(); }

    UpdaterEnvironment environmentOf(RecordingDelegate& delegate) {
        return UpdaterEnvironment{queue_, centre_, installed_, running_.pid(), [this, &delegate] {
                                      delegate.record("terminate");
                                      if (!terminateReturns_) {
                                          running_.end();
                                      }
                                  }};
    }
    // Each updater downloads 2.0 into a folder of its own, where it waits.
    void bothDownloadAndWait() {
        for (UpdaterController* controller : {controller_.get(), second_.get()}) {
            Updater& u = controller->updater();
            u.setAutomaticDownloads(true);
            ASSERT_TRUE(u.start());
            u.checkInBackground();
            ASSERT_TRUE(queue_.runUntil([&] { return !u.busy(); }, kWait));
        }
        ASSERT_TRUE(delegate_.saw("updateDownloaded 2.0"));
        ASSERT_TRUE(other_.saw("updateDownloaded 2.0"));
        ASSERT_EQ(beside().size(), 3u);
    }
    std::size_t said(const std::string& event) const {
        return std::ranges::count(delegate_.events, event) +
               std::ranges::count(other_.events, event);
    }
    // The relaunchers this process has forked since `before`.
    std::vector<pid_t> relaunchersSince(const std::vector<pid_t>& before) const {
        auto born = test::childProcesses();
        std::erase_if(born, [&](pid_t pid) {
            return pid == running_.pid() || std::ranges::count(before, pid) != 0;
        });
        return born;
    }

    const fs::path copies_ = dir_ / "copies";
    bool terminateReturns_ = false;
    RecordingDelegate other_;
    std::unique_ptr<UpdaterController> second_;
};

// Where the two installations meet: inside the first one's `when`, the other updater's cycle is
// run to its end.
struct Meeting {
    const char* name;
    std::string when;
    bool terminateReturns;
};

void PrintTo(const Meeting& meeting, std::ostream* out) {
    *out << meeting.name;
}

class MeetingUpdaters : public TwoUpdaters, public ::testing::WithParamInterface<Meeting> {};

TEST_P(MeetingUpdaters, install_once_and_start_one_new_copy) {
    terminateReturns_ = GetParam().terminateReturns;
    ASSERT_NO_FATAL_FAILURE(bothDownloadAndWait());
    const auto before = test::childProcesses();
    bool met = false;
    const auto meet = [&](UpdaterController& peer) {
        return [&, peer = &peer](const std::string& event) {
            if (event == GetParam().when && !std::exchange(met, true)) {
                queue_.runUntil([&] { return !peer->updater().busy(); }, kWait);
            }
        };
    };
    delegate_.after = meet(*second_);
    other_.after = meet(*controller_);
    controller_->checkNow();
    second_->checkNow();
    ASSERT_TRUE(
        queue_.runUntil([&] { return !updater().busy() && !second_->updater().busy(); }, kWait));
    ASSERT_TRUE(met);

    EXPECT_EQ(said("willInstall 2.0"), 1u);
    EXPECT_EQ(said("terminate"), 1u);
    // The other came as far as the installation, and ended there.
    const RecordingDelegate& refused = delegate_.saw("willInstall 2.0") ? other_ : delegate_;
    EXPECT_TRUE(refused.saw("willExtract 2.0"));
    EXPECT_TRUE(refused.saw("noUpdateFound relaunchPending"));
    EXPECT_EQ(said("noUpdateFound relaunchPending"), 1u);
    EXPECT_EQ(said("noUpdateFound relaunchFailed"), 0u);
    EXPECT_EQ(installedVersion(), "2.0");
    EXPECT_EQ(beside(), std::vector<std::string>{"Zuq.app"});  // both downloads removed

    // One relauncher, which starts one new copy once the application has ended.
    const auto relaunchers = relaunchersSince(before);
    ASSERT_EQ(relaunchers.size(), 1u);
    running_.end();
    int status = 0;
    ASSERT_EQ(::waitpid(relaunchers[0], &status, 0), relaunchers[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(test::readFile(copies_), std::to_string(relaunchers[0]) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeetingUpdaters,
    ::testing::Values(
        // The first holds the claim and has not touched the application yet.
        Meeting{"while_the_first_is_about_to_install", "willInstall 2.0", false},
        // The first has installed and arranged its relaunch; its terminate, which the run of the
        // queue reaches before the other's cycle ends, returns, so that the application still
        // runs when the other comes to install.
        Meeting{"once_the_first_is_set_to_relaunch", "willRestart notification", true},
        Meeting{"inside_a_terminate_that_returns", "terminate", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct GivenUp {
    const char* name;
    bool updaterGoes;  // else the replacement fails
};

void PrintTo(const GivenUp& givenUp, std::ostream* out) {
    *out << givenUp.name;
}

class ClaimGivenUp : public TwoUpdaters, public ::testing::WithParamInterface<GivenUp> {};

TEST_P(ClaimGivenUp, by_an_installation_that_left_the_application_as_it_was) {
    ASSERT_NO_FATAL_FAILURE(bothDownloadAndWait());
    delegate_.after = [&](const std::string& event) {
        if (event != "willInstall 2.0") {
            return;
        }
        if (GetParam().updaterGoes) {
            controller_.reset();
            return;
        }
        // The staged application goes: the replacement fails before it has begun.
        for (const auto& name : beside()) {
            for (const auto& entry : fs::directory_iterator(installed_.parent_path() / name)) {
                if (entry.path().filename().string().starts_with("staging-")) {
                    fs::remove_all(entry.path() / "Zuq.app");
                }
            }
        }
    };
    controller_->checkNow();
    ASSERT_TRUE(queue_.runUntil([&] { return !controller_ || !updater().busy(); }, kWait));
    ASSERT_TRUE(drainQueue());
    EXPECT_EQ(delegate_.events.back(),
              GetParam().updaterGoes ? "willInstall 2.0" : "noUpdateFound installationFailed");
    EXPECT_EQ(installedVersion(), "1.0");

    // The other updater may now install.
    second_->checkNow();
    ASSERT_TRUE(queue_.runUntil([&] { return other_.saw("terminate"); }, kWait));
    EXPECT_TRUE(other_.saw("willInstall 2.0"));
    EXPECT_EQ(installedVersion(), "2.0");
    ASSERT_TRUE(test::eventually([&] { return !test::readFile(copies_).empty(); }));
    EXPECT_EQ(std::ranges::count(test::readFile(copies_), '\n'), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClaimGivenUp,
                         ::testing::Values(GivenUp{"the_replacement_fails", false},
                                           GivenUp{"its_updater_goes_inside_will_install", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCycle, checks_do_nothing_before_start_and_one_cycle_runs_at_a_time) {
    controller_->checkNow();
    updater().checkInBackground();
    queue_.runPending();
    EXPECT_TRUE(delegate_.events.empty());

    ASSERT_TRUE(updater().start());
    updater().checkInBackground();
    updater().checkInBackground();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(requestsFor("/appcast.xml"), 1u);
    // Without automatic downloads a background check stops once the update is allowed.
    EXPECT_EQ(delegate_.events,
              (checkEvents("2.0") + std::vector<std::string>{"mayProceed 2.0 background"}));
}

TEST_F(UpdateCycle, an_archive_with_a_bad_signature_is_refused_before_extraction) {
    const std::string bytes =
        test::makeArchive(test::applicationEntries("Zuq.app", newApp_), test::ArchiveFormat::tarGz);
    std::string other = bytes;
    other.back() ^= 1;
    test::Ed25519Key stranger;
    for (const auto& signature : {key_.signBase64(other), stranger.signBase64(bytes),
                                  std::string("bm90IGEgc2lnbmF0dXJl"), std::string()}) {
        setArchive(bytes, signature);
        delegate_.events.clear();
        ASSERT_TRUE(updater().start());
        controller_->checkNow();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(delegate_.events.back(), "noUpdateFound signatureRefused") << signature;
        EXPECT_FALSE(delegate_.saw("updateDownloaded 2.0"));
        EXPECT_FALSE(delegate_.saw("willExtract 2.0"));
        expectUntouched();
    }
}

struct HostileCase {
    const char* name;
    std::vector<ArchiveEntry> extra;
};

class HostileUpdate : public UpdateCycle, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileUpdate, a_signed_archive_reaching_outside_its_folder_is_refused) {
    auto entries = test::applicationEntries("Zuq.app", newApp_);
    entries.insert(entries.end(), GetParam().extra.begin(), GetParam().extra.end());
    setArchive(test::makeArchive(entries, test::ArchiveFormat::tarGz));
    ASSERT_TRUE(updater().start());
    controller_->checkNow();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(delegate_.events.back(), "noUpdateFound extractionFailed");
    EXPECT_TRUE(delegate_.saw("willExtract 2.0"));
    EXPECT_FALSE(delegate_.saw("willInstall 2.0"));
    expectUntouched();
    EXPECT_FALSE(fs::exists(dir_ / "evil"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileUpdate,
    ::testing::Values(HostileCase{"dot_dot", {{"Zuq.app/../../../evil", Type::file, "x"}}},
                      HostileCase{"absolute", {{"/tmp/zuq-update-test-evil", Type::file, "x"}}},
                      HostileCase{"symlink_out", {{"Zuq.app/Contents/up", Type::symlink, "/"}}},
                      // Once installed, the link would name the folder that holds the
                      // applications: links are measured from the application folder.
                      HostileCase{"symlink_to_the_folder_holding_the_application",
                                  {{"Zuq.app/Contents/a/b/c/d/l", Type::symlink,
                                    "../../../../../.."}}},
                      // The link stays inside where it is written; its hard link two levels
                      // higher climbs the same way from there, out of the application.
                      HostileCase{"hard_link_to_a_link_that_climbs_from_its_shallower_place",
                                  {{"Zuq.app/Contents/a/b/c/d/l", Type::symlink, "../../../../.."},
                                   {"Zuq.app/Contents/esc", Type::hardlink,
                                    "Zuq.app/Contents/a/b/c/d/l"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UpdateCycle, an_archive_that_is_no_application_is_refused) {
    setArchive(test::makeArchive({{"readme.txt", Type::file, "hello"}}, test::ArchiveFormat::zip));
    ASSERT_TRUE(updater().start());
    controller_->checkNow();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(delegate_.events.back(), "noUpdateFound extractionFailed");
    expectUntouched();
}

TEST_F(UpdateCycle, http_feeds_and_enclosures_are_refused_without_a_request_to_them) {
    ASSERT_TRUE(updater().start());
    const std::string plain = "http://127.0.0.1:" + std::to_string(server_.port());
    for (const auto& feed : {plain + "/appcast.xml", std::string("https:///appcast.xml"),
                             std::string("appcast.xml"), std::string()}) {
        delegate_.feed = feed;
        delegate_.events.clear();
        controller_->checkNow();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(delegate_.events,
                  (std::vector<std::string>{"feedUrl", "noUpdateFound checkFailed"}))
            << feed;
    }
    EXPECT_TRUE(server_.requests().empty());

    delegate_.feed = server_.url("127.0.0.1", "/appcast.xml");
    delegate_.events.clear();
    setItems({Item{"2.0", plain + "/Zuq-2.0.tar.gz", 10, key_.signBase64("x"), std::nullopt}});
    controller_->checkNow();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(delegate_.events.back(), "noUpdateFound downloadFailed");
    EXPECT_EQ(server_.requests().size(), 1u);  // the feed only
    expectUntouched();
}

TEST_F(UpdateCycle, without_a_feed_from_the_delegate_the_bundle_feed_is_used) {
    oldApp_.feedUrl = server_.url("127.0.0.1", "/appcast.xml");
    test::writeApplication(installed_, oldApp_);
    delegate_.feed.reset();
    ASSERT_TRUE(updater().start());
    updater().checkInBackground();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_TRUE(delegate_.saw("updateFound 2.0"));
}

TEST_F(UpdateCycle, an_archive_longer_or_shorter_than_announced_is_refused) {
    const std::string bytes =
        test::makeArchive(test::applicationEntries("Zuq.app", newApp_), test::ArchiveFormat::tarGz);
    for (const std::uint64_t announced : {bytes.size() - 1, bytes.size() + 1}) {
        setArchive(bytes);
        setItems({Item{"2.0", server_.url("127.0.0.1", "/Zuq-2.0.tar.gz"), announced,
                       key_.signBase64(bytes), std::nullopt}});
        ASSERT_TRUE(updater().start());
        controller_->checkNow();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(delegate_.events.back(), "noUpdateFound downloadFailed") << announced;
        expectUntouched();
    }
}

TEST_F(UpdateCycle, failed_checks_end_as_no_update_with_a_reason) {
    ASSERT_TRUE(updater().start());
    const std::vector<std::pair<test::Reply, std::string>> replies{
        {test::Reply::status_only(404), "HTTP 404"},
        {test::Reply::status_only(500), "HTTP 500"},
        {test::Reply::text("<rss><channel>"), "cannot read the appcast"},
        {test::Reply::text(std::string(kMaxAppcastBytes + 1, ' ')), "larger than"}};
    for (const auto& [reply, why] : replies) {
        setFeedReply(reply);
        delegate_.events.clear();
        controller_->checkNow();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(delegate_.events.back(), "noUpdateFound checkFailed");
        ASSERT_TRUE(delegate_.reason);
        EXPECT_NE(delegate_.reason->message.find(why), std::string::npos)
            << delegate_.reason->message;
    }
    expectUntouched();
}

TEST_F(UpdateCycle, a_check_that_cannot_load_the_feed_tells_of_the_waiting_update_again) {
    ASSERT_NO_FATAL_FAILURE(downloadAndWait());
    for (const auto& reply : {test::Reply::status_only(404), test::Reply::text("<rss><channel>")}) {
        setFeedReply(reply);
        for (const bool user : {false, true}) {
            EXPECT_EQ(eventsOfCheck(user), (std::vector<std::string>{"feedUrl", "feedParameters",
                                                                     "updateDownloaded 2.0"}))
                << reply.status << (user ? " user" : " background");
        }
    }
    // Offered again, it is installed from the archive downloaded first.
    setFeedReply(std::nullopt);
    controller_->checkNow();
    ASSERT_TRUE(runUntilEvent("terminate"));
    EXPECT_EQ(requestsFor("/Zuq-2.0.tar.gz"), 1u);
    EXPECT_EQ(installedVersion(), "2.0");
}

// A feed that loads and no longer offers the waiting update has withdrawn it: the update goes,
// with its folder, and a later feed that cannot be loaded brings it back neither to the delegate
// nor to a user's check.
TEST_F(UpdateCycle, a_feed_that_withdraws_the_waiting_update_drops_it_for_good) {
    struct Withdrawal {
        const char* name;
        std::vector<Item> items;   // what the feed offers in place of 2.0
        std::string said;          // the last word of the check that reads it
        std::string afterFailure;  // the last word of each check whose feed then fails
        std::size_t folders;       // the work folders left beside the application
    };
    std::vector<Item> offered;
    {
        std::lock_guard lock(mutex_);
        offered = items_;
    }
    const auto as = [&](std::string version, std::optional<std::string> channel) {
        Item item = offered.front();
        item.shortVersion = std::move(version);
        item.channel = std::move(channel);
        return item;
    };
    const std::vector<Withdrawal> withdrawals{
        {"nothing_newer",
         {as("1.0", std::nullopt)},
         "noUpdateFound upToDate",
         "noUpdateFound checkFailed",
         0},
        {"no_item", {}, "noUpdateFound upToDate", "noUpdateFound checkFailed", 0},
        {"only_on_a_channel_not_allowed",
         {as("2.0", "beta")},
         "noUpdateFound upToDate",
         "noUpdateFound checkFailed",
         0},
        // Another item takes its place: that one waits, and a failed feed tells of it alone.
        {"another_item",
         {as("1.5", std::nullopt)},
         "updateDownloaded 1.5",
         "updateDownloaded 1.5",
         1},
    };
    updater().setAutomaticDownloads(true);
    ASSERT_TRUE(updater().start());
    for (const auto& withdrawal : withdrawals) {
        SCOPED_TRACE(withdrawal.name);
        setItems(offered);
        setFeedReply(std::nullopt);
        updater().checkInBackground();
        ASSERT_TRUE(runUntilIdle());
        ASSERT_EQ(delegate_.events.back(), "updateDownloaded 2.0");

        setItems(withdrawal.items);
        updater().checkInBackground();
        ASSERT_TRUE(runUntilIdle());
        EXPECT_EQ(delegate_.events.back(), withdrawal.said);
        EXPECT_EQ(beside().size(), 1 + withdrawal.folders);

        setFeedReply(test::Reply::status_only(500));
        for (const bool user : {false, true}) {
            EXPECT_EQ(eventsOfCheck(user), (std::vector<std::string>{"feedUrl", "feedParameters",
                                                                     withdrawal.afterFailure}))
                << (user ? "user" : "background");
        }
        EXPECT_EQ(installedVersion(), "1.0");
        EXPECT_EQ(beside().size(), 1 + withdrawal.folders);
    }
    // Each time 2.0 came back it was downloaded anew; 1.5 once.
    EXPECT_EQ(requestsFor("/Zuq-2.0.tar.gz"), withdrawals.size() + 1);
}

TEST_F(UpdateCycle, nothing_newer_than_the_running_version_is_no_update) {
    setItems({Item{"1.0", server_.url("127.0.0.1", "/a"), 1, "", std::nullopt},
              Item{"0.9", server_.url("127.0.0.1", "/b"), 1, "", std::nullopt}});
    ASSERT_TRUE(updater().start());
    controller_->checkNow();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(delegate_.events.back(), "noUpdateFound upToDate");
}

TEST_F(UpdateCycle, only_items_of_no_channel_or_an_allowed_one_are_offered_the_first_of_equals) {
    const auto url = [&](const char* name) { return server_.url("127.0.0.1", name); };
    setItems({Item{"2.0", url("/first"), 1, "", std::nullopt},
              Item{"3.0", url("/beta"), 1, "", "beta"}, Item{"4.0", url("/alpha"), 1, "", "alpha"},
              Item{"2.0", url("/second"), 1, "", std::nullopt},
              Item{"3.0", url("/beta-again"), 1, "", "beta"}});
    std::vector<std::string> offered;
    ASSERT_TRUE(updater().start());
    for (const auto& channels : {std::set<std::string>{}, std::set<std::string>{"beta"},
                                 std::set<std::string>{"beta", "alpha"}}) {
        delegate_.channels = channels;
        updater().checkInBackground();
        ASSERT_TRUE(runUntilIdle());
        offered.push_back(delegate_.events.end()[-2]);
    }
    EXPECT_EQ(offered,
              (std::vector<std::string>{"updateFound 2.0", "updateFound 3.0", "updateFound 4.0"}));
}

TEST_F(UpdateCycle, the_library_ordering_decides_which_version_is_highest) {
    // 1.10 after 1.9, and 1.0.0 after 1.0: orderings a plain text or number comparison gets wrong.
    const auto url = server_.url("127.0.0.1", "/x");
    setItems({Item{"1.9", url, 1, "", std::nullopt}, Item{"1.10", url, 1, "", std::nullopt},
              Item{"1.2", url, 1, "", std::nullopt}});
    ASSERT_TRUE(updater().start());
    updater().checkInBackground();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_TRUE(delegate_.saw("updateFound 1.10"));

    setItems({Item{"1.0.0", url, 1, "", std::nullopt}});
    updater().checkInBackground();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_TRUE(delegate_.saw("updateFound 1.0.0"));
}

TEST_F(UpdateCycle, a_refusal_by_the_delegate_ends_the_update_there) {
    delegate_.refusal = "2.0 is below the minimum safe version";
    ASSERT_TRUE(updater().start());
    controller_->checkNow();
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(delegate_.events,
              (checkEvents("2.0") + std::vector<std::string>{"mayProceed 2.0 user"}));
    EXPECT_EQ(requestsFor("/Zuq-2.0.tar.gz"), 0u);
    expectUntouched();
}

TEST_F(UpdateCycle, checks_follow_the_interval_on_the_injected_clock) {
    updater().setAutomaticChecks(true);
    updater().setCheckInterval(3600s);
    ASSERT_TRUE(updater().start());
    ASSERT_TRUE(updater().start());  // a second start schedules nothing more
    const auto checksAfter = [&](std::chrono::seconds step) {
        clock_->advance(step);
        queue_.runPending();
        EXPECT_TRUE(runUntilIdle());
        return requestsFor("/appcast.xml");
    };
    EXPECT_EQ(checksAfter(kFirstCheckDelay - 1s), 0u);
    EXPECT_EQ(checksAfter(1s), 1u);
    EXPECT_EQ(checksAfter(3599s), 1u);
    EXPECT_EQ(checksAfter(1s), 2u);
    EXPECT_EQ(checksAfter(3600s), 3u);
    updater().setAutomaticChecks(false);
    EXPECT_EQ(checksAfter(7200s), 3u);
    updater().setAutomaticChecks(true);
    EXPECT_EQ(checksAfter(3600s), 4u);
}

TEST_F(UpdateCycle, a_reset_starts_the_schedule_over_and_drops_a_waiting_update) {
    updater().setAutomaticChecks(true);
    updater().setAutomaticDownloads(true);
    ASSERT_TRUE(updater().start());
    clock_->advance(kFirstCheckDelay);
    ASSERT_TRUE(runUntilEvent("updateDownloaded 2.0"));
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(requestsFor("/Zuq-2.0.tar.gz"), 1u);

    clock_->advance(100s);
    updater().resetCycleSoon();
    updater().resetCycleSoon();
    clock_->advance(kResetDelay);
    queue_.runPending();
    EXPECT_EQ(requestsFor("/appcast.xml"), 1u);
    delegate_.events.clear();
    clock_->advance(kFirstCheckDelay);
    ASSERT_TRUE(runUntilEvent("updateDownloaded 2.0"));
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(requestsFor("/appcast.xml"), 2u);      // long before the hour
    EXPECT_EQ(requestsFor("/Zuq-2.0.tar.gz"), 2u);   // the waiting one was dropped
    EXPECT_FALSE(delegate_.saw("willExtract 2.0"));  // and nothing was installed
    EXPECT_EQ(installedVersion(), "1.0");
}

TEST_F(UpdateCycle, a_reset_during_extraction_removes_the_work_folder_once_the_worker_ended) {
    ASSERT_NO_FATAL_FAILURE(downloadAndWait());
    const auto names = beside();
    ASSERT_EQ(names.size(), 2u);
    const fs::path folder = installed_.parent_path() / names[0];
    // The waiting archive becomes a FIFO: the extraction reads it for as long as the test holds
    // its other end, without a byte to read.
    ASSERT_TRUE(fs::remove(folder / "archive"));
    ASSERT_EQ(::mkfifo((folder / "archive").c_str(), 0600), 0);
    controller_->checkNow();
    base::Fd writer;
    // Whatever happens, the worker is let go before the updater joins it.
    const auto release = [&] {
        if (!writer) {
            writer = base::Fd(::open((folder / "archive").c_str(), O_RDWR | O_CLOEXEC));
        }
        writer.reset();
    };
    // Opens once the extraction has opened the archive: a sure point inside the worker.
    const bool extracting = test::eventually([&] {
        queue_.runPending();
        writer = base::Fd(::open((folder / "archive").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return writer.valid();
    });
    if (!extracting) {
        release();
    }
    ASSERT_TRUE(extracting);
    ASSERT_TRUE(delegate_.saw("willExtract 2.0"));

    updater().resetCycleSoon();
    clock_->advance(kResetDelay);
    queue_.runPending();
    EXPECT_FALSE(updater().busy());
    // The abandoned worker is still at work: its folder stays under it.
    EXPECT_TRUE(fs::is_directory(folder));
    release();  // the archive ends: so does the worker
    ASSERT_TRUE(test::eventually([&] {
        queue_.runPending();
        return beside() == std::vector<std::string>{"Zuq.app"};
    }));
    EXPECT_EQ(delegate_.events.back(), "willExtract 2.0");  // the abandoned cycle says nothing
}

TEST_F(UpdateCycle, start_removes_only_the_work_folders_that_ended_runs_left_beside_it) {
    const fs::path applications = installed_.parent_path();
    const auto folder = [&](const std::string& name) {
        fs::create_directories(applications / name / "staging-0/Zuq.app/Contents");
        std::ofstream(applications / name / "archive") << "left";
    };
    folder(".Zuq.app.update-AbC123");  // left by a run that ended
    folder(".Zuq.app.update-9zZ0aq");
    // Not ours by name, kind or owner.
    std::vector<std::string> kept{".Other.app.update-abc123", ".Zuq.app.update-abc12",
                                  ".Zuq.app.update-abc1234", ".Zuq.app.update-abc_12",
                                  "Zuq.app.update-abc123"};
    for (const auto& name : kept) {
        folder(name);
    }
    std::ofstream(applications / ".Zuq.app.update-file12") << "a file";
    fs::create_directory(dir_ / "elsewhere");
    std::ofstream(dir_ / "elsewhere/keep") << "kept";
    fs::create_directory_symlink(dir_ / "elsewhere", applications / ".Zuq.app.update-link12");
    kept.insert(kept.end(), {".Zuq.app.update-file12", ".Zuq.app.update-link12"});
    // Another user's folder, which only a privileged test can make.
    folder(".Zuq.app.update-user12");
    if (::chown((applications / ".Zuq.app.update-user12").c_str(), 4242, 4242) == 0) {
        kept.push_back(".Zuq.app.update-user12");
    } else {
        fs::remove_all(applications / ".Zuq.app.update-user12");
    }
    // The folder of a copy of the application in the middle of its own update.
    auto live = WorkFolder::besideApplication(installed_);
    ASSERT_TRUE(live) << live.error();
    std::ofstream(live->archive()) << "downloading";

    ASSERT_TRUE(updater().start());
    kept.insert(kept.end(), {"Zuq.app", live->path().filename().string()});
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(beside(), kept);
    EXPECT_EQ(test::readFile(live->archive()), "downloading");
    EXPECT_EQ(test::readFile(dir_ / "elsewhere/keep"), "kept");
    EXPECT_EQ(test::readFile(installed_ / "Contents/MacOS/Zuq"), test::executableScript(oldApp_));
}

// A server that trickles the feed or the archive at a few bytes a second cannot hold the cycle:
// it ends as no update within the (here shrunk) limits, and a later check starts afresh.
// The limits are measured from each transfer's start, its TLS handshake included, and the feeds
// and archive served at full speed must come within them too: they are shrunk only as far as
// leaves a loaded machine (a sanitizer build among many tests at once) seconds to spare.
TEST_F(UpdateCycle, a_trickled_feed_or_archive_ends_as_no_update_and_a_later_check_asks_again) {
    TransferLimits limits;
    limits.feedDeadline = 10s;
    limits.archiveWindow = 5s;  // under archiveFloor (1 KiB/s) over five seconds
    controller_ = std::make_unique<UpdaterController>(
        delegate_, UpdaterEnvironment{queue_, centre_, installed_}, limits);
    updater().setAutomaticDownloads(true);
    ASSERT_TRUE(updater().start());

    // The feed: 2 bytes a second of a long document.
    test::Reply trickled = test::Reply::text(appcastOf({}) + std::string(100000, ' '));
    trickled.bytes_per_second = 2;
    setFeedReply(trickled);
    updater().checkInBackground();
    ASSERT_TRUE(runUntilEvent("noUpdateFound checkFailed"));
    EXPECT_NE(delegate_.reason->message.find("took longer than 10 s in all"), std::string::npos)
        << delegate_.reason->message;
    ASSERT_TRUE(runUntilIdle());
    setFeedReply(std::nullopt);

    // The archive: 2 bytes a second.
    {
        std::lock_guard lock(mutex_);
        archiveRate_ = 2;
    }
    delegate_.events.clear();
    updater().checkInBackground();
    ASSERT_TRUE(test::eventually([&] { return requestsFor("/appcast.xml") == 2; }));
    ASSERT_TRUE(runUntilEvent("noUpdateFound downloadFailed"));
    EXPECT_NE(delegate_.reason->message.find("slower than 1024 bytes/s"), std::string::npos)
        << delegate_.reason->message;
    ASSERT_TRUE(runUntilIdle());
    EXPECT_EQ(requestsFor("/Zuq-2.0.tar.gz"), 1u);

    {
        std::lock_guard lock(mutex_);
        archiveRate_ = 0;
    }
    delegate_.events.clear();
    updater().checkInBackground();
    ASSERT_TRUE(runUntilEvent("updateDownloaded 2.0"));
    EXPECT_EQ(requestsFor("/appcast.xml"), 3u);
    EXPECT_EQ(requestsFor("/Zuq-2.0.tar.gz"), 2u);
}

TEST_F(UpdateCycle, a_reset_abandons_a_check_in_flight_without_a_callback_from_it) {
    test::Reply stalled = test::Reply::text(appcastOf({}));
    stalled.stall_after = 10;
    setFeedReply(stalled);
    updater().setAutomaticChecks(true);
    ASSERT_TRUE(updater().start());
    controller_->checkNow();
    ASSERT_TRUE(test::eventually([&] { return requestsFor("/appcast.xml") == 1; }));
    updater().resetCycleSoon();
    clock_->advance(kResetDelay);
    queue_.runPending();
    EXPECT_FALSE(updater().busy());
    setFeedReply(std::nullopt);
    clock_->advance(kFirstCheckDelay);
    ASSERT_TRUE(runUntilEvent("updateFound 2.0"));
    EXPECT_EQ(delegate_.events, (std::vector<std::string>{"feedUrl", "feedParameters"}) +
                                    checkEvents("2.0") +
                                    std::vector<std::string>{"mayProceed 2.0 background"});
}

TEST_F(UpdateCycle, destroying_the_controller_during_a_stalled_check_is_safe_and_silent) {
    test::Reply stalled = test::Reply::text(appcastOf({}));
    stalled.stall_after = 10;
    setFeedReply(stalled);
    ASSERT_TRUE(updater().start());
    controller_->checkNow();
    ASSERT_TRUE(test::eventually([&] { return requestsFor("/appcast.xml") == 1; }));
    const auto seen = delegate_.events;
    controller_.reset();  // cancels the transfer and joins the worker
    ASSERT_TRUE(drainQueue());
    EXPECT_EQ(delegate_.events, seen);
}

TEST_F(UpdateCycle, the_delegate_may_destroy_the_controller_from_inside_any_callback) {
    for (const std::string when : {"feedUrl", "appcastLoaded 1", "updateFound 2.0",
                                   "updateDownloaded 2.0", "willExtract 2.0", "willInstall 2.0"}) {
        SCOPED_TRACE(when);
        test::writeApplication(installed_, oldApp_);
        controller_ = std::make_unique<UpdaterController>(delegate_, environment());
        delegate_.events.clear();
        delegate_.after = [&](const std::string& event) {
            if (event == when) {
                controller_.reset();
            }
        };
        ASSERT_TRUE(controller_->updater().start());
        controller_->checkNow();
        queue_.runUntil([&] { return !controller_; }, kWait);
        ASSERT_FALSE(controller_);
        ASSERT_TRUE(drainQueue());
        EXPECT_EQ(delegate_.events.back(), when);
        delegate_.after = nullptr;
    }
}

TEST_F(UpdateCycle, start_fails_without_a_usable_public_key) {
    oldApp_.publicKey = "bm90IGEga2V5";
    test::writeApplication(installed_, oldApp_);
    EXPECT_FALSE(updater().start());
    EXPECT_FALSE(updater().started());
    controller_->checkNow();
    queue_.runPending();
    EXPECT_TRUE(delegate_.events.empty());
}

}  // namespace
}  // namespace zuq::update_framework
