#pragma once

// The updater: checks an appcast on a schedule or when asked, and carries an update through
// download, signature check, extraction, installation and relaunch, telling its delegate each step.
//
// The host application folder (its Info.plist) gives the running version
// ("CFBundleShortVersionString", "0" when absent), the public EdDSA key (kPublicEDKeyKey) and
// the default feed (kFeedURLKey). Versions are compared by their display form (short version,
// else version), with the update-check library's ordering; of equal versions the first item wins.
//
// Threads: all operations, and every delegate call, on the main queue's thread. The network, the
// signature check, the extraction and the replacement of the folder run on a worker thread
// ("zuq-update") each, whose result comes back as a main-queue task. Destroying the updater
// cancels the work in flight and joins its threads; no delegate call follows.
//
// One update cycle runs at a time. A background check asked for while one runs is ignored; a
// user-initiated one makes the running cycle the user's, which then goes on to install and
// relaunch. Only a user-initiated check installs: a downloaded update that a background check left
// waiting stays waiting (a later background check that finds it again, or any check that cannot
// load the feed, tells the delegate updateDownloaded once more) until a user-initiated check finds
// it and installs it at once. A feed that loads and no longer offers it (nothing newer than the
// running version, or another item) drops it, with its folder.
//
// Relaunching ends the running application: once the new application is installed, a relauncher
// is started that waits for the running process to end and only then starts the new executable,
// so two copies never run at once; then kWillRestartNotification is posted, willRelaunch is asked
// and the environment's terminate() ends the application. A host that ends itself on the
// notification still gets the new application. It starts in the running application's working
// folder, by the path that named it before the installation (so a folder inside the replaced
// application is the same folder of the new one), or in "/" when that path is gone.
//
// Once the relaunch is arranged this process runs the old version of a replaced application: its
// updaters check no more. Should terminate() return, every later check ends at once with
// noUpdateFound (relaunchPending), and exactly one new copy starts when the process ends.
//
// Of all the updaters in one process, one installs over a running application: the first to come
// to the installation claims it, and any other that comes there while the claim is held ends with
// noUpdateFound (relaunchPending), its download removed and the application untouched. The claim
// is given up only when that installation fails with the application as it was.

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/main_queue/main_queue.hpp"
#include "platform/notification_center/notification_center.hpp"
#include "updater/framework/delegate.hpp"
#include "updater/framework/transfer.hpp"

namespace zuq::update_framework {

// Posted through the environment's notification centre, with the updater as sender, once the new
// application is installed and set to start when this process ends.
inline constexpr std::string_view kWillRestartNotification = "ZUQUpdaterWillRestart";

// The first scheduled check comes this long after start() or after a reset of the cycle.
inline constexpr std::chrono::seconds kFirstCheckDelay{5};
// The "short delay" of resetCycleSoon().
inline constexpr std::chrono::seconds kResetDelay{1};
// Shorter check intervals are raised to this.
inline constexpr std::chrono::seconds kShortestCheckInterval{60};
// The largest archive the updater downloads, whatever the feed announces.
inline constexpr std::uint64_t kMaxArchiveBytes = std::uint64_t{4} << 30;

// Where the updater runs. The queue and the centre must outlive it.
struct UpdaterEnvironment {
    platform::MainQueue& queue;
    platform::NotificationCenter& notifications;
    std::filesystem::path application;  // the installed application folder, replaced on install
    // The running application's process, whose end the relauncher waits for; 0: this process.
    pid_t process = 0;
    // Ends the running application after the relaunch is arranged, called on the queue's thread.
    // Empty: the process exits with status 0 through exit() (atexit handlers and static
    // destructors run), as the application framework ends an application that relaunches. One
    // that returns (a host whose user cancelled quitting) keeps the old version running, which
    // updates no more.
    std::function<void()> terminate = nullptr;

    // The process's own main queue and centre, and the main bundle's folder.
    static std::expected<UpdaterEnvironment, std::string> forMainBundle();
};

class Cycle;

class Updater {
  public:
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void setAutomaticChecks(bool on);
    bool automaticChecks() const;
    void setAutomaticDownloads(bool on);
    bool automaticDownloads() const;
    void setCheckInterval(std::chrono::seconds interval);
    std::chrono::seconds checkInterval() const;

    // Reads the host application, removes the work folders that ended runs left beside it and,
    // with automatic checks on, schedules the first check kFirstCheckDelay from now and the next
    // ones checkInterval() apart. Fails when the application folder has no usable Info.plist or
    // public key. A second call does nothing.
    std::expected<void, std::string> start();
    bool started() const;

    // A check that stops once the update is downloaded (or allowed, without automatic downloads).
    // Ignored before start() and while a cycle runs.
    void checkInBackground();
    // After kResetDelay: abandons the cycle in flight (unless it is already installing), drops a
    // waiting update and starts the schedule over.
    void resetCycleSoon();

    // An update cycle is running.
    bool busy() const;

  private:
    friend class UpdaterController;

    Updater(UpdaterDelegate& delegate, UpdaterEnvironment environment, TransferLimits limits);
    void check(CheckKind kind);

    std::shared_ptr<Cycle> cycle_;  // tasks on the queue hold it weakly
};

// The updater with its delegate, as a host makes it: not started until updater().start().
class UpdaterController {
  public:
    // `delegate` must outlive the controller. `limits` bound the feed and archive downloads.
    UpdaterController(UpdaterDelegate& delegate, UpdaterEnvironment environment,
                      TransferLimits limits = {});

    Updater& updater() { return updater_; }
    // A check that the user asked for: it goes on to install and relaunch. Ignored before start;
    // while a cycle runs, that cycle becomes the user's.
    void checkNow() { updater_.check(CheckKind::userInitiated); }

  private:
    Updater updater_;
};

}  // namespace zuq::update_framework
