/*
 * Carries an update through a chain of steps on the main queue: check, appcastArrived, download,
 * downloaded, extract, extracted, installed, relaunch. Slow work goes through runJob, whose worker
 * thread gets copies of what it needs and posts an Outcome back, so the state in Impl stays on the
 * main queue's thread and needs no lock. A cycle that is not abandoned finishes in endCycle, which
 * makes the phase idle again and keeps the work folder only while a downloaded update waits in it.
 * A delegate call may destroy the Updater, so Impl is held by shared pointers and `alive` is
 * tested before a step goes on.
 */
#include "updater/framework/updater.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "base/fd.hpp"
#include "updater/framework/extract.hpp"
#include "updater/framework/host_application.hpp"
#include "updater/framework/install.hpp"
#include "updater/framework/relaunch.hpp"
#include "updater/framework/signature.hpp"
#include "updater/framework/transfer.hpp"
#include "updater/framework/version_order.hpp"

namespace zuq::update_framework {

namespace fs = std::filesystem;
using Kind = NoUpdateReason::Kind;

namespace {

// What a job brings back. The error is already the NoUpdateReason that endWithoutUpdate hands to
// the delegate, so the worker that met the failure also words it.
template <class T>
using Outcome = std::expected<T, NoUpdateReason>;

NoUpdateReason reason(Kind kind, std::string message) {
    return {kind, std::move(message)};
}

// Decides whether a downloaded archive still matches the feed. An item with the same version but
// another URL or signature counts as a different update, so the archive at hand is dropped and the
// new one fetched.
bool sameUpdate(const UpdateItem& a, const UpdateItem& b) {
    return a.displayVersion() == b.displayVersion() && a.enclosureUrl == b.enclosureUrl &&
           a.edSignature == b.edSignature;
}

// The highest display version among the items offered on the allowed channels; the first of equals.
const UpdateItem* bestItem(const Appcast& appcast, const std::set<std::string>& channels) {
    // Points into `appcast`, so the result is valid only as long as that object; appcastArrived
    // copies the item before its appcast goes away.
    const UpdateItem* best = nullptr;
    for (const auto& item : appcast.items) {
        // An item without a channel is open to everyone; the set restricts only items that name
        // one, so an empty set still leaves those without.
        if (item.channel && !channels.contains(*item.channel)) {
            continue;
        }
        // A later item must be strictly newer to take over: with 1.2, 1.3 and 1.3 in the feed, the
        // second item is returned.
        if (!best || isNewerVersion(item.displayVersion(), best->displayVersion())) {
            best = &item;
        }
    }
    return best;
}

// For cleanup whose failure must not change the outcome of a step. A path that does not exist is
// no error for remove_all, so callers need not test for it first.
void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The application folder inside the staging folder: the one named like the installed application,
// else the only folder there is.
Outcome<fs::path> stagedApplication(const fs::path& staging, const fs::path& installedName) {
    std::error_code error;
    const fs::path named = staging / installedName;
    // symlink_status does not follow links, so a symbolic link with the right name is not taken
    // for the application folder.
    if (fs::is_directory(fs::symlink_status(named, error))) {
        return named;
    }
    std::optional<fs::path> only;
    std::size_t count = 0;
    // Counts entries of every type, not just folders. When no folder has the installed name, one
    // folder beside a loose file gives a count of 2 and is refused, while a renamed application
    // alone in the archive is accepted.
    for (fs::directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
        ++count;
        if (fs::is_directory(it->symlink_status(error))) {
            only = it->path();
        }
    }
    if (count != 1 || !only) {
        return std::unexpected(
            reason(Kind::extractionFailed, "the archive holds no single application folder"));
    }
    return *only;
}

}  // namespace

// The state and steps behind Updater. It must be made by make_shared, since timers and jobs take
// weak_from_this(); a caller further up the stack may hold it a little longer than the Updater
// lives, and in that time `alive` is false and `owner` must not be used.
struct Updater::Impl : std::enable_shared_from_this<Impl> {
    enum class Phase { idle, checking, downloading, extracting, installing, relaunching };

    struct Waiting {
        UpdateItem item;
        fs::path archive;
    };

    Impl(Updater& owner, UpdaterDelegate& delegate, UpdaterEnvironment environment)
        : owner(owner), delegate(delegate), env(std::move(environment)) {}

    Updater& owner;
    UpdaterDelegate& delegate;
    UpdaterEnvironment env;
    bool alive = true;  // false once the updater is being destroyed: nothing more may happen

    bool automaticChecks = false;
    bool automaticDownloads = false;
    std::chrono::seconds interval{3600};
    std::optional<HostApplication> host;  // read by start()
    std::optional<platform::MainQueue::TimerId> scheduled;
    std::optional<platform::MainQueue::TimerId> resetTimer;

    // The cycle in progress.
    Phase phase = Phase::idle;
    // Set at the start of each check and read again once the feed and the archive have arrived, to
    // decide whether the cycle stops there or goes on.
    CheckKind kind = CheckKind::background;
    // The item this cycle works on: set when appcastArrived finds a newer version, cleared when
    // the cycle ends or is abandoned. The steps from download to extracted rely on it being set.
    std::optional<UpdateItem> current;
    std::uint64_t cycle = 0;  // advanced when a cycle is abandoned, so that its results are dropped
    std::shared_ptr<std::atomic<bool>> cancel;  // of the job in flight
    // While this holds a value workFolder does too, because the archive lies in that folder;
    // extract dereferences both without a test.
    std::optional<Waiting> waiting;             // downloaded, verified, not yet installed
    std::optional<fs::path> workFolder;         // beside the application: archive and staging

    std::map<std::uint64_t, std::thread> workers;  // joined when their result arrives
    std::uint64_t nextWorker = 0;

    // Runs `work` on a worker thread; `done` gets its result on the main queue, unless the updater
    // is gone or the cycle was abandoned meanwhile.
    template <class Result, class Work, class Done>
    void runJob(Phase next, Work work, Done done) {
        phase = next;
        // Each job has its own flag. An abandoned job can still be winding down with its flag true
        // when the next cycle starts a job, which must begin with false.
        auto flag = std::make_shared<std::atomic<bool>>(false);
        cancel = flag;
        const std::uint64_t id = nextWorker++;
        // Weak, so that neither the worker nor the queued result keeps the updater's state alive,
        // and the last owner is never the worker thread.
        std::weak_ptr<Impl> weak = weak_from_this();
        // A plain pointer is enough: the environment's queue outlives the updater, and shutDown
        // joins the worker before the updater is gone.
        platform::MainQueue* queue = &env.queue;
        const std::uint64_t startedCycle = cycle;
        try {
            workers.emplace(
                id, std::thread([weak, id, queue, startedCycle, flag, work = std::move(work),
                                 done = std::move(done)]() mutable {
                    pthread_setname_np(pthread_self(), "zuq-update");
                    Result result = work(*flag);
                    queue->post([weak = std::move(weak), id, startedCycle, done = std::move(done),
                                 result = std::move(result)]() mutable {
                        const auto self = weak.lock();
                        if (!self) {
                            return;
                        }
                        // Comes before the cycle test so that the thread of an abandoned cycle is
                        // joined as well. The wait is short, as the worker has nothing left to do
                        // after posting.
                        self->joinWorker(id);
                        if (self->alive && self->cycle == startedCycle) {
                            done(*self, std::move(result));
                        }
                    });
                }));
        } catch (const std::system_error& error) {
            // The job never ran, so no result will come and the cycle has to end here, inside the
            // caller's call to runJob. Callers therefore make runJob their last action.
            endWithoutUpdate(reason(failureOf(next),
                                    std::string("cannot start a worker thread: ") + error.what()));
        }
    }

    static Kind failureOf(Phase phase) {
        switch (phase) {
            case Phase::downloading:
                return Kind::downloadFailed;
            case Phase::extracting:
                return Kind::extractionFailed;
            case Phase::installing:
                return Kind::installationFailed;
            default:
                return Kind::checkFailed;
        }
    }

    // Does nothing for an id that is no longer in the map, as after shutDown has joined and
    // cleared the workers.
    void joinWorker(std::uint64_t id) {
        const auto it = workers.find(id);
        if (it != workers.end()) {
            it->second.join();
            workers.erase(it);
        }
    }

    // ---- schedule

    void schedule(std::chrono::seconds delay) {
        // At most one check timer is pending; arming a new one replaces the old, so repeated calls
        // do not multiply checks.
        unschedule();
        scheduled = env.queue.postAfter(delay, [weak = weak_from_this()] {
            if (const auto self = weak.lock(); self && self->alive) {
                // This timer has fired, so its id is forgotten before schedule() would try to
                // cancel it.
                self->scheduled.reset();
                if (self->automaticChecks) {
                    // The next check is armed before this one runs. The schedule thus goes on when
                    // the check is ignored because a cycle is running, and nothing here touches
                    // the state after the delegate may have destroyed the updater. The interval is
                    // read now, so a changed one takes effect from this point.
                    self->schedule(self->interval);
                }
                self->check(CheckKind::background);
            }
        });
    }

    void unschedule() {
        if (scheduled) {
            env.queue.cancel(*scheduled);
            scheduled.reset();
        }
    }

    void resetCycle() {
        resetTimer.reset();
        // Installing and relaunching are left alone, since a replacement of the application folder
        // must not be cut off. The other phases become idle here, so the next test then also
        // clears the waiting update and the work folder.
        if (phase == Phase::checking || phase == Phase::downloading || phase == Phase::extracting) {
            abandonCycle();
        }
        if (phase == Phase::idle) {
            waiting.reset();
            removeWorkFolder();
        }
        if (host && automaticChecks) {
            schedule(kFirstCheckDelay);
        }
    }

    // Makes the updater free at once without waiting for the worker. If the job started in cycle
    // 4, the counter is now 5, so its result is thrown away when it arrives, even if the work had
    // finished before seeing the flag.
    void abandonCycle() {
        ++cycle;
        if (cancel) {
            cancel->store(true);
        }
        phase = Phase::idle;
        current.reset();
    }

    // ---- the cycle, step by step

    void check(CheckKind checkKind) {
        if (!host || phase != Phase::idle) {
            return;
        }
        kind = checkKind;
        // Set before the delegate is asked, so that a check started from inside feedUrl or
        // feedParameters finds the updater busy and is ignored.
        phase = Phase::checking;
        const auto asked = delegate.feedUrl(owner);
        if (!alive) {
            return;
        }
        // A URL from the delegate takes precedence over the one in the host application; both have
        // to pass the same https test below.
        const std::string feed = asked ? *asked : host->feedUrl.value_or("");
        if (!isSecureUrl(feed)) {
            endWithoutUpdate(
                reason(Kind::checkFailed, "the feed must be an https URL with a host: " + feed));
            return;
        }
        const auto parameters = delegate.feedParameters(owner, false);
        if (!alive) {
            return;
        }
        runJob<Outcome<Appcast>>(
            Phase::checking,
            [url = withQuery(feed, parameters)](
                const std::atomic<bool>& cancelled) -> Outcome<Appcast> {
                auto body = fetchToMemory(url, kMaxAppcastBytes, cancelled);
                if (!body) {
                    return std::unexpected(
                        reason(Kind::checkFailed, "cannot download the appcast: " + body.error()));
                }
                auto appcast = parseAppcast(*body);
                if (!appcast) {
                    return std::unexpected(
                        reason(Kind::checkFailed, "cannot read the appcast: " + appcast.error()));
                }
                return std::move(*appcast);
            },
            [](Impl& self, Outcome<Appcast> appcast) { self.appcastArrived(std::move(appcast)); });
    }

    // Chooses what follows from the feed: no update, stop after telling the delegate, download, or
    // go straight to extraction when the same update is already on disk.
    void appcastArrived(Outcome<Appcast> appcast) {
        if (!appcast) {
            endWithoutUpdate(std::move(appcast.error()));
            return;
        }
        delegate.appcastLoaded(owner, *appcast);
        if (!alive) {
            return;
        }
        const auto channels = delegate.allowedChannels(owner);
        if (!alive) {
            return;
        }
        const UpdateItem* best = bestItem(*appcast, channels);
        if (!best || !isNewerVersion(best->displayVersion(), host->version)) {
            endWithoutUpdate(reason(Kind::upToDate, "version " + host->version + " is the newest"));
            return;
        }
        // A copy, because `best` points into the appcast, which ends with this call, while the
        // item is needed through the later steps.
        current = *best;
        delegate.updateFound(owner, *current);
        if (!alive) {
            return;
        }
        const bool alreadyWaiting = waiting && sameUpdate(waiting->item, *current);
        if (!alreadyWaiting) {
            // Another item is now the best one, so the old archive goes. Only the archive is
            // removed; makeWorkFolder hands the same folder to the new download.
            dropWaiting();
        }
        const auto proceed = delegate.mayProceed(owner, *current, kind);
        if (!alive) {
            return;
        }
        if (!proceed) {
            // Has to come before endCycle, which would otherwise see an update waiting and keep
            // the work folder for it.
            dropWaiting();
            endCycle();
        } else if (alreadyWaiting) {
            extract();
        } else if (kind == CheckKind::background && !automaticDownloads) {
            endCycle();  // found and allowed; nothing more without automatic downloads
        } else {
            download();
        }
    }

    // Tests the item's URL, length and signature before anything is created on disk, then fetches
    // and verifies the archive in one job, so that an archive is recorded as waiting only after
    // its signature was accepted.
    void download() {
        const UpdateItem& item = *current;
        if (!isSecureUrl(item.enclosureUrl)) {
            endWithoutUpdate(
                reason(Kind::downloadFailed,
                       "the update must be an https URL with a host: " + item.enclosureUrl));
            return;
        }
        // The length is needed up front, because fetchToFile expects exactly that many bytes. The
        // bound itself is allowed: 4294967296 bytes pass, one more is refused.
        if (item.enclosureLength == 0 || item.enclosureLength > kMaxArchiveBytes) {
            endWithoutUpdate(
                reason(Kind::downloadFailed, "the update's length is missing or too large"));
            return;
        }
        if (item.edSignature.empty()) {
            endWithoutUpdate(reason(Kind::signatureRefused, "the update carries no signature"));
            return;
        }
        auto folder = makeWorkFolder();
        if (!folder) {
            endWithoutUpdate(std::move(folder.error()));
            return;
        }
        const fs::path archive = *folder / "archive";
        runJob<Outcome<fs::path>>(
            Phase::downloading,
            [item, archive,
             key = host->publicKey](const std::atomic<bool>& cancelled) -> Outcome<fs::path> {
                {
                    // The file is readable and writable by its owner alone, starts empty even if
                    // the name exists, and is not opened through a symbolic link. The inner block
                    // ends the descriptor's scope before the file is verified.
                    base::Fd fd(::open(archive.c_str(),
                                      O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
                    if (!fd) {
                        return std::unexpected(reason(
                            Kind::downloadFailed,
                            std::string("cannot make the download file: ") + std::strerror(errno)));
                    }
                    auto fetched =
                        fetchToFile(item.enclosureUrl, fd.get(), item.enclosureLength, cancelled);
                    if (!fetched) {
                        return std::unexpected(
                            reason(Kind::downloadFailed,
                                   "cannot download the update: " + fetched.error()));
                    }
                }
                // Nothing reads the archive before this check.
                if (auto verified = verifyEd25519File(key, item.edSignature, archive); !verified) {
                    return std::unexpected(
                        reason(Kind::signatureRefused,
                               "the update's signature is refused: " + verified.error()));
                }
                return archive;
            },
            [](Impl& self, Outcome<fs::path> archive) { self.downloaded(std::move(archive)); });
    }

    void downloaded(Outcome<fs::path> archive) {
        if (!archive) {
            endWithoutUpdate(std::move(archive.error()));
            return;
        }
        // Recorded before endCycle can run, since that is what makes endCycle keep the folder with
        // the archive.
        waiting = Waiting{*current, *archive};
        delegate.updateDownloaded(owner, *current);
        if (!alive) {
            return;
        }
        if (kind == CheckKind::background) {
            endCycle();  // the update waits for a check that installs it
            return;
        }
        extract();
    }

    void extract() {
        delegate.willExtract(owner, *current);
        if (!alive) {
            return;
        }
        // The number changes when a cycle is abandoned, so an extraction that is still stopping,
        // say in "staging-0", does not share a folder with a later one in "staging-1". Cycles that
        // end normally reuse the name, which is why the job clears it first.
        const fs::path staging = *workFolder / ("staging-" + std::to_string(cycle));
        runJob<Outcome<fs::path>>(
            Phase::extracting,
            [archive = waiting->archive, staging, name = host->folder.filename()](
                const std::atomic<bool>& cancelled) -> Outcome<fs::path> {
                removeQuietly(staging);
                std::error_code error;
                // create_directory also returns false when the folder already exists, so one that
                // could not be cleared fails here and old files do not mix with the new ones.
                if (!fs::create_directory(staging, error)) {
                    return std::unexpected(
                        reason(Kind::extractionFailed,
                               "cannot make the staging folder: " + error.message()));
                }
                if (auto extracted = extractArchive(archive, staging, cancelled); !extracted) {
                    return std::unexpected(reason(
                        Kind::extractionFailed, "cannot unpack the update: " + extracted.error()));
                }
                auto application = stagedApplication(staging, name);
                if (!application) {
                    return application;
                }
                // Read while the new application is still in staging, so that an archive without a
                // usable executable fails before the installed application is touched.
                if (auto executable = executableOf(*application); !executable) {
                    return std::unexpected(
                        reason(Kind::extractionFailed,
                               "the update is no application: " + executable.error()));
                }
                return application;
            },
            [](Impl& self, Outcome<fs::path> application) {
                self.extracted(std::move(application));
            });
    }

    void extracted(Outcome<fs::path> application) {
        if (!application) {
            // The archive could not be used, so it is forgotten first; endCycle then removes the
            // work folder, and a later check downloads afresh and does not retry the same file.
            dropWaiting();
            endWithoutUpdate(std::move(application.error()));
            return;
        }
        delegate.willInstall(owner, *current);
        if (!alive) {
            return;
        }
        // The job's flag parameter is unnamed because nothing reads it. As resetCycle does not
        // abandon this phase, the result is dropped only when the updater itself is destroyed.
        runJob<Outcome<fs::path>>(
            Phase::installing,
            [installed = host->folder, staged = *application,
             folder = *workFolder](const std::atomic<bool>&) -> Outcome<fs::path> {
                // Not cancellable: once started, the replacement completes.
                if (auto replaced = replaceFolder(installed, staged); !replaced) {
                    return std::unexpected(
                        reason(Kind::installationFailed,
                               "cannot install the update: " + replaced.error()));
                }
                removeQuietly(folder);  // the old application and the archive
                // Looked up again after the replacement, because the new version may name its
                // executable differently. A failure at this point is a relaunch failure: the new
                // application is already in place.
                auto executable = executableOf(installed);
                if (!executable) {
                    return std::unexpected(reason(Kind::relaunchFailed, executable.error()));
                }
                return *executable;
            },
            [](Impl& self, Outcome<fs::path> executable) {
                self.installed(std::move(executable));
            });
    }

    void installed(Outcome<fs::path> executable) {
        waiting.reset();
        workFolder.reset();  // removed by the installation
        if (!executable) {
            endWithoutUpdate(std::move(executable.error()));
            return;
        }
        // Neither idle nor one of the phases that resetCycle abandons, so no check starts and no
        // reset interferes between the notification and the relaunch.
        phase = Phase::relaunching;
        env.notifications.post(std::string(kWillRestartNotification), &owner);
        // Queued behind the notification's delivery, so that observers hear of it first.
        env.queue.post([weak = weak_from_this(), startedCycle = cycle, path = *executable] {
            const auto self = weak.lock();
            if (self && self->alive && self->cycle == startedCycle) {
                self->relaunch(path);
            }
        });
    }

    void relaunch(const fs::path& executable) {
        // The last call to the delegate before the launch; if it destroys the updater, the new
        // application is not started from here.
        delegate.willRelaunch(owner);
        if (!alive) {
            return;
        }
        if (auto launched = launchDetached(executable); !launched) {
            endWithoutUpdate(reason(Kind::relaunchFailed, launched.error()));
            return;
        }
        endCycle();
    }

    // ---- endings and the work folder

    void endCycle() {
        phase = Phase::idle;
        current.reset();
        if (!waiting) {
            removeWorkFolder();
        }
    }

    void endWithoutUpdate(NoUpdateReason why) {
        // The cycle ends before the delegate hears of it, so busy() is already false and the
        // delegate may start another check from the callback. The call comes last because it may
        // also destroy the updater. `why` is held by value, so clearing `current` does not affect
        // its message.
        endCycle();
        delegate.noUpdateFound(owner, why);
    }

    void dropWaiting() {
        if (waiting) {
            removeQuietly(waiting->archive);
            waiting.reset();
        }
    }

    // Returns the folder in use or makes one. For "/Applications/Foo.app" the result looks like
    // "/Applications/.Foo.app.update-a1B2c3".
    Outcome<fs::path> makeWorkFolder() {
        if (workFolder) {
            return *workFolder;
        }
        // Beside the application, so that the new one can be renamed into its place.
        std::string name = ".";
        name += host->folder.filename().string();
        name += ".update-XXXXXX";
        std::string pattern = (host->folder.parent_path() / name).string();
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable string,
        // and `pattern` holds the real path only after it succeeds. The folder is accessible to
        // its owner alone.
        if (!::mkdtemp(pattern.data())) {
            return std::unexpected(reason(
                Kind::downloadFailed,
                std::string("cannot make a folder for the update: ") + std::strerror(errno)));
        }
        workFolder = pattern;
        return *workFolder;
    }

    void removeWorkFolder() {
        if (workFolder) {
            removeQuietly(*workFolder);
            workFolder.reset();
        }
    }

    // Called once, from the destructor, on the main queue's thread, which it blocks until the
    // workers have ended. An installation in progress is waited for in full.
    void shutDown() {
        // First, so that a result already queued and a step further up the stack both stop without
        // calling the delegate.
        alive = false;
        unschedule();
        if (resetTimer) {
            env.queue.cancel(*resetTimer);
        }
        // Reaches only the latest job; those of abandoned cycles had their own flags set when they
        // were abandoned.
        if (cancel && phase != Phase::installing) {
            cancel->store(true);
        }
        for (auto& [id, worker] : workers) {
            worker.join();
        }
        workers.clear();
        // After the joins, because workers write into this folder. A downloaded update that was
        // still waiting goes with it.
        removeWorkFolder();
    }
};

std::expected<UpdaterEnvironment, std::string> UpdaterEnvironment::forMainBundle() {
    auto folder = mainApplicationFolder();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return UpdaterEnvironment{platform::MainQueue::shared(), platform::NotificationCenter::shared(),
                              *folder};
}

// Impl keeps a reference to this object, which works because an Updater can be neither copied nor
// moved.
Updater::Updater(UpdaterDelegate& delegate, UpdaterEnvironment environment)
    : impl_(std::make_shared<Impl>(*this, delegate, std::move(environment))) {}

Updater::~Updater() {
    impl_->shutDown();
}

// Before start() the setting is only stored, and start() acts on it. Afterwards, switching it on
// arms the first check a whole interval ahead, and switching it on again does not postpone a
// pending one. Switching it off cancels the timer but not a running cycle.
void Updater::setAutomaticChecks(bool on) {
    impl_->automaticChecks = on;
    if (!impl_->host) {
        return;
    }
    if (!on) {
        impl_->unschedule();
    } else if (!impl_->scheduled) {
        impl_->schedule(impl_->interval);
    }
}

bool Updater::automaticChecks() const {
    return impl_->automaticChecks;
}

// Read when the feed has arrived, so a change also counts for a check that is still loading it.
void Updater::setAutomaticDownloads(bool on) {
    impl_->automaticDownloads = on;
}

bool Updater::automaticDownloads() const {
    return impl_->automaticDownloads;
}

// Ten seconds, for example, becomes sixty. A timer already pending keeps its old delay; the new
// value applies when the schedule is next armed.
void Updater::setCheckInterval(std::chrono::seconds interval) {
    impl_->interval = std::max(interval, kShortestCheckInterval);
}

std::chrono::seconds Updater::checkInterval() const {
    return impl_->interval;
}

std::expected<void, std::string> Updater::start() {
    if (impl_->host) {
        return {};
    }
    auto host = readHostApplication(impl_->env.application);
    if (!host) {
        return std::unexpected(host.error());
    }
    // `host` doubles as the mark of a started updater, so it is set only on success and a failed
    // start can be tried again.
    impl_->host = std::move(*host);
    if (impl_->automaticChecks) {
        impl_->schedule(kFirstCheckDelay);
    }
    return {};
}

bool Updater::started() const {
    return impl_->host.has_value();
}

void Updater::checkInBackground() {
    check(CheckKind::background);
}

// Calls made while a reset is pending are merged into it and do not extend the delay. resetCycle
// clears the timer id first, so a later call can arm a new one.
void Updater::resetCycleSoon() {
    if (impl_->resetTimer) {
        return;
    }
    impl_->resetTimer = impl_->env.queue.postAfter(kResetDelay, [weak = impl_->weak_from_this()] {
        if (const auto self = weak.lock(); self && self->alive) {
            self->resetCycle();
        }
    });
}

bool Updater::busy() const {
    return impl_->phase != Impl::Phase::idle;
}

void Updater::check(CheckKind kind) {
    const auto keep = impl_;  // the delegate may destroy this updater during the check
    keep->check(kind);
}

UpdaterController::UpdaterController(UpdaterDelegate& delegate, UpdaterEnvironment environment)
    : updater_(delegate, std::move(environment)) {}

}  // namespace zuq::update_framework
