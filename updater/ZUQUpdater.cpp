/*
 * Ties the update component to one channel's feed and to the marker file that survives a restart.
 * Construction reads the previous run's marker; start() then builds the component, fetches the
 * feed and observes the will-restart notification. Feed bytes arrive on the fetcher's thread, are
 * posted to the main queue and land in applyRefresh(), which keeps the minimum safe versions by
 * channel. The notification leads to markRestarting(), whose marker the next run reads in
 * consumePreviousMarker(). Failures while starting, refreshing or writing a marker leave their
 * text in lastError_.
 */
#include "updater/ZUQUpdater.hpp"

#include <chrono>

#include "platform/bundle/bundle.hpp"
#include "platform/code_signing/code_signing.hpp"
#include "platform/file_manager/file_manager.hpp"
#include "platform/main_queue/main_queue.hpp"
#include "platform/notification_center/notification_center.hpp"
#include "updater/AppcastFetcher.hpp"
#include "updater/ZUQAppcastPolicy.hpp"
#include "updater/ZUQUpdaterDelegate.hpp"
#include "updater/framework/host_application.hpp"
#include "updater/framework/updater.hpp"

namespace zuq::updater {

namespace fw = update_framework;

// The component posts under its own constant while start() listens under the public name; if the
// two differed, markRestarting() would never run.
static_assert(ZUQUpdaterWillRestartNotification == fw::kWillRestartNotification);

namespace {

constexpr std::chrono::seconds kCheckInterval{3600};

// Later code dereferences the queue, centre and code signing without a null test. The application
// can still be empty afterwards, so its users test it.
ZUQUpdaterEnvironment filledIn(ZUQUpdaterEnvironment environment) {
    if (!environment.queue) {
        environment.queue = &platform::MainQueue::shared();
    }
    if (!environment.notifications) {
        environment.notifications = &platform::NotificationCenter::shared();
    }
    if (!environment.codeSigning) {
        environment.codeSigning = &platform::systemCodeSigning();
    }
    if (!environment.application) {
        if (auto folder = fw::mainApplicationFolder()) {
            environment.application = std::move(*folder);
        }
    }
    return environment;
}

}  // namespace

// Members are destroyed bottom up, so the controller goes before its delegate; swapping the two
// would break that.
struct ZUQUpdater::Controller {
    Controller(ZUQUpdater& updater, fw::UpdaterEnvironment environment)
        : delegate(updater), controller(delegate, std::move(environment)) {}

    ZUQUpdaterDelegate delegate;
    fw::UpdaterController controller;  // after the delegate, which it uses until it is gone
};

ZUQUpdater::ZUQUpdater(ZUQUpdaterConfiguration configuration, ZUQUpdateChannel channel,
                       std::string currentVersion, ZUQUpdateMarker::Location markerURL,
                       ZUQUpdaterEnvironment environment)
    : channel_(channel),
      configuration_(std::move(configuration)),
      appcastFetcher_(std::make_unique<AppcastFetcher>()),
      markerURL_(std::move(markerURL)),
      currentVersion_(std::move(currentVersion)),
      environment_(filledIn(std::move(environment))) {
    // No shared_ptr owns the object yet, so weak_from_this() would be empty here; work that needs
    // it, such as the feed request, waits for start().
    consumePreviousMarker();
}

ZUQUpdater::~ZUQUpdater() {
    // The observer would find no updater; it is removed rather than left behind.
    if (willRestartObserver_) {
        environment_.notifications->removeObserver(*willRestartObserver_);
    }
    // Left to the implicit order, environment_ and the other fields declared after controller_
    // would go first; resetting here drops the component while they still exist.
    controller_.reset();
    appcastFetcher_.reset();
}

std::shared_ptr<ZUQUpdater> ZUQUpdater::init(ZUQUpdaterConfiguration configuration,
                                             ZUQUpdateChannel channel, std::string currentVersion,
                                             ZUQUpdateMarker::Location markerURL,
                                             ZUQUpdaterEnvironment environment) {
    return std::shared_ptr<ZUQUpdater>(
        new ZUQUpdater(std::move(configuration), channel, std::move(currentVersion),
                       std::move(markerURL), std::move(environment)));
}

std::shared_ptr<ZUQUpdater> ZUQUpdater::init(ZUQUpdaterConfiguration configuration,
                                             ZUQUpdateChannel channel,
                                             ZUQUpdateMarker::Location markerURL) {
    return init(std::move(configuration), channel, mainBundleVersion(), std::move(markerURL));
}

std::shared_ptr<ZUQUpdater> ZUQUpdater::make(const platform::Bundle& bundle,
                                             ZUQUpdateChannel channel) {
    try {
        ZUQUpdaterConfiguration configuration(bundle);
        return init(std::move(configuration), channel, mainBundleVersion(),
                    ZUQUpdateMarker::fileURL(platform::FileManager::defaultManager()));
    } catch (const ZUQUpdaterError&) {
        return nullptr;
    }
}

std::string ZUQUpdater::mainBundleVersion() {
    if (const auto bundle = platform::Bundle::main()) {
        if (auto version = bundle->infoString("CFBundleShortVersionString")) {
            return std::move(*version);
        }
    }
    return "0";
}

// With a marker for 1.4.0 that is ready but not restarting, a running 1.3.0 reports a pending
// restart and leaves the file alone. A running 1.4.0 sets updatedVersion_ to 1.4.0, clears the
// pending flag and rewrites the marker as updated.
void ZUQUpdater::consumePreviousMarker() {
    if (!markerURL_) {
        return;
    }
    const auto marker = ZUQUpdateMarker::read(markerURL_);
    if (!marker) {
        return;
    }
    // Tested before ready because markRestarting() writes both flags as true; the other order
    // would report an installation already begun as still waiting.
    if (marker->restarting) {
        isRestartPending_ = false;
    } else if (marker->ready) {
        isRestartPending_ = true;
    }
    if (ZUQAppcastPolicy::compare(marker->version, currentVersion_) ==
        ComparisonResult::orderedDescending) {
        return;
    }
    updatedVersion_ = marker->version;
    isRestartPending_ = false;
    // Keeps the marker's own channel and minimum; writeMarker() would record this run's, and no
    // feed has supplied a minimum yet.
    const ZUQUpdateMarker updated(marker->version, marker->channel, false, false, true,
                                  marker->minimumSafeVersion, std::chrono::system_clock::now());
    if (auto written = updated.write(markerURL_); !written) {
        lastError_ = written.error().message();
    }
}

void ZUQUpdater::start() {
    if (controller_) {
        return;
    }
    if (!environment_.application) {
        // No main bundle to update: the component cannot run, and says why.
        auto folder = fw::mainApplicationFolder();
        // filledIn() dropped the reason, so the folder is looked up again for its error text.
        lastError_ = folder ? std::string("no application folder") : folder.error();
        return;
    }
    controller_ = std::make_unique<Controller>(
        *this, fw::UpdaterEnvironment{*environment_.queue, *environment_.notifications,
                                      *environment_.application, environment_.process,
                                      environment_.terminate});
    fw::Updater& updater = controller_->controller.updater();
    updater.setAutomaticChecks(true);
    updater.setAutomaticDownloads(true);
    updater.setCheckInterval(kCheckInterval);
    // A failed start does not return: the feed is still fetched, the observer added and
    // controller_ kept, so another start() does nothing until stop().
    if (auto started = updater.start(); !started) {
        lastError_ = started.error();
    }
    refreshMinimumSafeVersion();
    // A strong capture would let the centre keep the updater alive, and the destructor that
    // removes the observer would not run.
    willRestartObserver_ = environment_.notifications->addObserver(
        std::string(ZUQUpdaterWillRestartNotification),
        [weak = weak_from_this()](const platform::Notification&) {
            if (const auto self = weak.lock()) {
                self->markRestarting();
            }
        });
}

// Can be called repeatedly, and start() works again afterwards. The fetcher stays, as do the
// pending flag and the versions.
void ZUQUpdater::stop() {
    if (willRestartObserver_) {
        environment_.notifications->removeObserver(*willRestartObserver_);
    }
    willRestartObserver_.reset();
    controller_.reset();
}

void ZUQUpdater::checkForUpdates() {
    if (controller_) {
        controller_->controller.checkNow();
    }
}

void ZUQUpdater::checkInBackground() {
    if (controller_) {
        controller_->controller.updater().checkInBackground();
    }
}

void ZUQUpdater::setChannel(ZUQUpdateChannel channel) {
    if (channel == channel_) {
        return;
    }
    channel_ = channel;
    // The old channel's minimum must not carry over. Going from stable with 1.2.0 to a beta feed
    // not yet loaded leaves no minimum until applyRefresh() supplies one.
    const auto stored = minimumSafeByChannel_.find(channel);
    minimumSafeVersion_ = stored != minimumSafeByChannel_.end()
                              ? std::optional<std::string>(stored->second)
                              : std::nullopt;
    refreshMinimumSafeVersion();
    if (controller_) {
        controller_->controller.updater().resetCycleSoon();
    }
}

std::expected<void, ZUQUpdaterError> ZUQUpdater::verifyTeamIdentifier() const {
    const auto& expected = configuration_.teamIdentifier();
    if (!expected || expected->empty()) {
        return {};
    }
    // Stays empty without an application folder, which then counts as a mismatch once a team is
    // expected.
    std::optional<std::string> actual;
    if (environment_.application) {
        actual = environment_.codeSigning->teamIdentifier(*environment_.application);
    }
    if (actual && *actual == *expected) {
        return {};
    }
    return std::unexpected(ZUQUpdaterError::teamIdentifierMismatch(*expected, std::move(actual)));
}

void ZUQUpdater::refreshMinimumSafeVersion() {
    // Captured now because setChannel() may change channel_ before the reply lands.
    const ZUQUpdateChannel requested = channel_;
    // The completion runs on the fetcher's thread: it touches nothing and only hands the result
    // to the main queue, holding the updater weakly.
    appcastFetcher_->fetch(configuration_.feedURL(requested), [weak = weak_from_this(), requested,
                                                               queue = environment_.queue](
                                                                  AppcastFetcher::Result result) {
        queue->post([weak = std::move(weak), requested, result = std::move(result)]() mutable {
            // Locked on the main queue, not the fetcher's thread, where releasing the last
            // reference would destroy the updater off its own thread.
            if (const auto self = weak.lock()) {
                self->applyRefresh(requested, std::move(result));
            }
        });
    });
}

// A failed download or parse returns early, so the channel's last good feed and minimum stay in
// force.
void ZUQUpdater::applyRefresh(ZUQUpdateChannel requested,
                              std::expected<std::string, ZUQUpdaterError> bytes) {
    if (!bytes) {
        lastError_ = bytes.error().errorDescription();
        return;
    }
    auto appcast = ZUQAppcastPolicy::parseAppcast(*bytes);
    if (!appcast) {
        lastError_ = appcast.error().errorDescription();
        return;
    }
    // Copied first, since the next line moves the appcast away.
    const std::optional<std::string> minimum = appcast->minimumSafeVersion;
    appcasts_.insert_or_assign(requested, std::move(*appcast));
    if (minimum) {
        minimumSafeByChannel_.insert_or_assign(requested, *minimum);
    } else {
        // Otherwise setChannel() would later restore a minimum the feed no longer names.
        minimumSafeByChannel_.erase(requested);
    }
    // A stable reply landing after a switch to beta updates only the stored stable entries, not
    // the minimum in force.
    if (channel_ == requested) {
        minimumSafeVersion_ = minimum;
    }
}

void ZUQUpdater::writeMarker(bool ready, const std::string& version, bool restarting) {
    const ZUQUpdateMarker marker(version, channel_, ready, restarting, false, minimumSafeVersion_,
                                 std::chrono::system_clock::now());
    if (auto written = marker.write(markerURL_); !written) {
        lastError_ = written.error().message();
    }
}

void ZUQUpdater::markRestarting() {
    if (!availableVersion_) {
        return;
    }
    // ready stays true beside restarting in the file, while the flag in memory drops at once.
    isRestartPending_ = false;
    writeMarker(true, *availableVersion_, true);
}

}  // namespace zuq::updater
