#pragma once

// The updater a host application builds, starts and reads. It drives the software-update
// component under ZUQ's update policy: hourly automatic checks and downloads, the channel's feed
// over HTTPS only, no update below the minimum safe version that applies to it, a check of the
// running application's signing team, and the update marker ("update.json") that carries a
// pending update across the restart that installs it.
//
// Threads: the updater belongs to the host's main thread, which runs the main queue
// (platform::MainQueue::shared() unless the environment names another). Build it, call it and
// read it there only; it takes no locks. The host holds it through the std::shared_ptr it is made
// in; the updater's own tasks and its will-restart observer hold it weakly and do nothing once the
// host has let it go. Releasing it abandons its feed downloads and the component's work in flight
// (an installation already begun is finished first).
//
// The properties send no change notifications: read them when you need them.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ZUQAppcast.hpp"
#include "ZUQUpdateChannel.hpp"
#include "ZUQUpdateMarker.hpp"
#include "ZUQUpdaterConfiguration.hpp"
#include "ZUQUpdaterError.hpp"

namespace zuq::platform {
class Bundle;
class CodeSigning;
class MainQueue;
class NotificationCenter;
}  // namespace zuq::platform

namespace zuq::updater {

class AppcastFetcher;
class ZUQUpdaterDelegate;

// Where an updater runs. Members left empty take the process's own: the shared main queue and
// notification centre, this platform's code signing and the main bundle's folder. The queue, the
// centre (which must deliver on that queue) and the code signing must outlive the updater.
struct ZUQUpdaterEnvironment {
    platform::MainQueue* queue = nullptr;
    platform::NotificationCenter* notifications = nullptr;
    const platform::CodeSigning* codeSigning = nullptr;
    // The installed application: what an update replaces and whose signing team is checked.
    std::optional<std::filesystem::path> application;
    // The running application's process, whose end starts the new one after an installation;
    // 0: this process.
    pid_t process = 0;
    // Ends the running application once its relaunch is arranged. Empty: the process exits with
    // status 0 through exit(). One that returns keeps the old version running: its updater then
    // checks no more (later checks change nothing), and the new application starts once, when
    // the process ends.
    std::function<void()> terminate = nullptr;
};

// The name of the notification posted through the environment's notification centre, with the
// software-update component as sender, once an update is installed and the new application is set
// to start as soon as this process ends; the component then ends the running application. A host
// may save its work on it, and may end itself there: the new application still starts.
inline constexpr std::string_view ZUQUpdaterWillRestartNotification = "ZUQUpdaterWillRestart";

class ZUQUpdater : public std::enable_shared_from_this<ZUQUpdater> {
  public:
    // A new, idle updater: it reads the previous run's marker at `markerURL` (none: no marker is
    // read or written) and starts nothing. `currentVersion` is the running application's version.
    static std::shared_ptr<ZUQUpdater> init(ZUQUpdaterConfiguration configuration,
                                            ZUQUpdateChannel channel, std::string currentVersion,
                                            ZUQUpdateMarker::Location markerURL,
                                            ZUQUpdaterEnvironment environment = {});
    // The same with the running version of mainBundleVersion().
    static std::shared_ptr<ZUQUpdater> init(ZUQUpdaterConfiguration configuration,
                                            ZUQUpdateChannel channel,
                                            ZUQUpdateMarker::Location markerURL);
    // The updater of a host: the configuration from `bundle`'s Info.plist, the running version of
    // mainBundleVersion() and the marker in <Application Support>/ZUQ/update.json. Null when the
    // bundle's configuration is invalid (the reason is dropped).
    static std::shared_ptr<ZUQUpdater> make(const platform::Bundle& bundle,
                                            ZUQUpdateChannel channel);
    // The main bundle's "CFBundleShortVersionString", "0" when there is none.
    static std::string mainBundleVersion();

    ~ZUQUpdater();
    ZUQUpdater(const ZUQUpdater&) = delete;
    ZUQUpdater& operator=(const ZUQUpdater&) = delete;

    // The channel in force.
    ZUQUpdateChannel channel() const { return channel_; }
    // The minimum safe version last put in force.
    const std::optional<std::string>& minimumSafeVersion() const { return minimumSafeVersion_; }
    // The display version of the update found, downloaded or being installed.
    const std::optional<std::string>& availableVersion() const { return availableVersion_; }
    // A downloaded update waits for the restart that installs it.
    bool isRestartPending() const { return isRestartPending_; }
    // The version an earlier run's marker recorded, once the running version has reached it.
    const std::optional<std::string>& updatedVersion() const { return updatedVersion_; }
    // The text of the latest error; nothing ever clears it.
    const std::optional<std::string>& lastError() const { return lastError_; }

    // Starts the component (automatic checks and downloads, one check an hour), fetches the
    // channel's feed for its minimum safe version and listens for the will-restart notification.
    // A second call while started does nothing. A component that cannot start leaves its reason in
    // lastError().
    void start();
    // Stops listening and drops the component. Feed downloads in flight still land.
    void stop();
    // A check the user asked for; it goes on to install and relaunch, which ends the running
    // application (see ZUQUpdaterWillRestartNotification). Made while a check is under way, it
    // makes that check the user's. Of several updaters in one process, only the first to come to
    // the installation installs; the others' checks end there and change nothing. Nothing before
    // start().
    void checkForUpdates();
    // A quiet check. It never installs: a downloaded update waits (isRestartPending(), marker
    // ready and not restarting) for checkForUpdates(), also through checks whose feed cannot be
    // loaded, until a feed that loads no longer offers it. Nothing before start().
    void checkInBackground();
    // Switches the channel for this run (the choice is not stored) and fetches its feed; a
    // started component begins its update cycle afresh. Nothing when the channel is in force.
    void setChannel(ZUQUpdateChannel channel);
    // Fails with teamIdentifierMismatch unless the expected team is absent or empty, or the
    // running application is signed by exactly that team.
    std::expected<void, ZUQUpdaterError> verifyTeamIdentifier() const;

  private:
    friend class ZUQUpdaterDelegate;
    friend struct ZUQUpdaterProbe;  // lets the tests read the private state
    struct Controller;              // the component's controller with this updater's delegate

    ZUQUpdater(ZUQUpdaterConfiguration configuration, ZUQUpdateChannel channel,
               std::string currentVersion, ZUQUpdateMarker::Location markerURL,
               ZUQUpdaterEnvironment environment);

    void refreshMinimumSafeVersion();
    void applyRefresh(ZUQUpdateChannel requested,
                      std::expected<std::string, ZUQUpdaterError> bytes);
    void consumePreviousMarker();
    void writeMarker(bool ready, const std::string& version, bool restarting);
    void markRestarting();

    ZUQUpdateChannel channel_;
    std::optional<std::string> minimumSafeVersion_;
    std::optional<std::string> availableVersion_;
    bool isRestartPending_ = false;
    std::optional<std::string> updatedVersion_;
    std::optional<std::string> lastError_;

    ZUQUpdaterConfiguration configuration_;
    std::unique_ptr<AppcastFetcher> appcastFetcher_;
    // The channel-level minimum of each channel's latest parsed feed; none named, no entry.
    std::map<ZUQUpdateChannel, std::string> minimumSafeByChannel_;
    // The latest parsed feed of each channel.
    std::map<ZUQUpdateChannel, ZUQAppcast> appcasts_;
    std::unique_ptr<Controller> controller_;            // between start() and stop()
    std::optional<std::uint64_t> willRestartObserver_;  // likewise
    ZUQUpdateMarker::Location markerURL_;
    std::string currentVersion_;
    ZUQUpdaterEnvironment environment_;  // with every member filled in
};

}  // namespace zuq::updater
