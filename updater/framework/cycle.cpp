#include "updater/framework/cycle.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/fd.hpp"
#include "updater/framework/extract.hpp"
#include "updater/framework/install.hpp"
#include "updater/framework/relaunch.hpp"
#include "updater/framework/signature.hpp"
#include "updater/framework/transfer.hpp"
#include "updater/framework/version_order.hpp"

namespace zuq::update_framework {

namespace fs = std::filesystem;
using Kind = NoUpdateReason::Kind;

namespace {

NoUpdateReason reason(Kind kind, std::string message) {
    return {kind, std::move(message)};
}

bool sameUpdate(const UpdateItem& a, const UpdateItem& b) {
    return a.displayVersion() == b.displayVersion() && a.enclosureUrl == b.enclosureUrl &&
           a.edSignature == b.edSignature;
}

// The highest display version among the items offered on the allowed channels; the first of equals.
const UpdateItem* bestItem(const Appcast& appcast, const std::set<std::string>& channels) {
    const UpdateItem* best = nullptr;
    for (const auto& item : appcast.items) {
        if (item.channel && !channels.contains(*item.channel)) {
            continue;
        }
        if (!best || isNewerVersion(item.displayVersion(), best->displayVersion())) {
            best = &item;
        }
    }
    return best;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// The application folder inside the staging folder: the one named like the installed application,
// else the only folder there is.
std::expected<fs::path, NoUpdateReason> stagedApplication(const fs::path& staging,
                                                          const fs::path& installedName) {
    std::error_code error;
    const fs::path named = staging / installedName;
    if (fs::is_directory(fs::symlink_status(named, error))) {
        return named;
    }
    std::optional<fs::path> only;
    std::size_t count = 0;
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

Cycle::Cycle(Updater& owner, UpdaterDelegate& delegate, UpdaterEnvironment environment,
             TransferLimits limits)
    : workers(environment.queue),
      owner_(owner),
      delegate_(delegate),
      env_(std::move(environment)),
      limits_(limits),
      nextCheck_(env_.queue),
      resetTimer_(env_.queue) {}

template <class Result>
void Cycle::runJob(Kind failure, std::function<Result(const std::atomic<bool>&)> work,
                   std::function<void(Cycle&, Result)> done) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    cancel_ = flag;
    const std::uint64_t started = generation_;
    auto ran = workers.run<Result, Cycle>(
        weak_from_this(), [flag, work = std::move(work)] { return work(*flag); },
        [started, done = std::move(done)](Cycle& self, Result result) {
            if (self.alive_ && self.generation_ == started) {
                done(self, std::move(result));
            }
        });
    if (!ran) {
        endWithoutUpdate(reason(failure, ran.error()));
    }
}

// ---- settings and the schedule

std::expected<void, std::string> Cycle::start() {
    if (host_) {
        return {};
    }
    auto host = readHostApplication(env_.application);
    if (!host) {
        return std::unexpected(host.error());
    }
    host_ = std::move(*host);
    removeLeftoverWorkFolders(host_->folder);
    if (automaticChecks_) {
        scheduleCheck(kFirstCheckDelay);
    }
    return {};
}

void Cycle::setAutomaticChecks(bool on) {
    automaticChecks_ = on;
    if (!host_) {
        return;
    }
    if (!on) {
        nextCheck_.cancel();
    } else if (!nextCheck_.pending()) {
        scheduleCheck(interval_);
    }
}

void Cycle::setInterval(std::chrono::seconds interval) {
    interval_ = std::max(interval, kShortestCheckInterval);
}

void Cycle::scheduleCheck(std::chrono::seconds delay) {
    if (relaunchArranged(runningProcess())) {
        return;  // nothing is left to check for
    }
    nextCheck_.set(delay, [weak = weak_from_this()] {
        if (const auto self = weak.lock(); self && self->alive_) {
            self->nextCheck_.fired();
            if (self->automaticChecks_) {
                self->scheduleCheck(self->interval_);
            }
            self->check(CheckKind::background);
        }
    });
}

void Cycle::resetSoon() {
    if (resetTimer_.pending()) {
        return;
    }
    resetTimer_.set(kResetDelay, [weak = weak_from_this()] {
        if (const auto self = weak.lock(); self && self->alive_) {
            self->resetTimer_.fired();
            self->reset();
        }
    });
}

void Cycle::reset() {
    // An installation once begun completes; anything before it is abandoned.
    if (std::holds_alternative<cycle::Checking>(state_) ||
        std::holds_alternative<cycle::Downloading>(state_) ||
        std::holds_alternative<cycle::Extracting>(state_)) {
        abandon();
    }
    if (!busy()) {
        waiting_.reset();
    }
    if (host_ && automaticChecks_) {
        scheduleCheck(kFirstCheckDelay);
    }
}

void Cycle::abandon() {
    ++generation_;
    if (cancel_) {
        cancel_->store(true);
    }
    state_ = cycle::Idle{};
}

// ---- the cycle, step by step

void Cycle::check(CheckKind kind) {
    if (!host_) {
        return;
    }
    if (busy()) {
        // The user's check is never lost: the cycle under way becomes theirs and, where a
        // background cycle would stop, goes on to install and relaunch.
        if (kind == CheckKind::userInitiated) {
            if (auto* checking = std::get_if<cycle::Checking>(&state_)) {
                checking->kind = kind;
            } else if (auto* downloading = std::get_if<cycle::Downloading>(&state_)) {
                downloading->kind = kind;
            }
        }
        return;
    }
    if (relaunchArranged(runningProcess())) {
        // The installed update replaces this application when it ends; another one would start a
        // second copy.
        endWithoutUpdate(reason(Kind::relaunchPending,
                                "the installed update starts when this application ends"));
        return;
    }
    state_ = cycle::Checking{kind};
    const auto asked = delegate_.feedUrl(owner_);
    if (!alive_) {
        return;
    }
    const std::string feed = asked ? *asked : host_->feedUrl.value_or("");
    if (!isSecureUrl(feed)) {
        endWithoutUpdate(
            reason(Kind::checkFailed, "the feed must be an https URL with a host: " + feed));
        return;
    }
    const auto parameters = delegate_.feedParameters(owner_, false);
    if (!alive_) {
        return;
    }
    runJob<Outcome<Appcast>>(
        Kind::checkFailed,
        [url = withQuery(feed, parameters),
         limits = limits_](const std::atomic<bool>& cancelled) -> Outcome<Appcast> {
            auto body = fetchToMemory(url, kMaxAppcastBytes, cancelled, limits);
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
        [](Cycle& self, Outcome<Appcast> appcast) { self.appcastArrived(std::move(appcast)); });
}

void Cycle::appcastArrived(Outcome<Appcast> appcast) {
    if (!appcast) {
        endWithoutUpdate(std::move(appcast.error()));
        return;
    }
    delegate_.appcastLoaded(owner_, *appcast);
    if (!alive_) {
        return;
    }
    const auto channels = delegate_.allowedChannels(owner_);
    if (!alive_) {
        return;
    }
    const UpdateItem* best = bestItem(*appcast, channels);
    if (!best || !isNewerVersion(best->displayVersion(), host_->version)) {
        // The feed no longer offers a waiting update (it was withdrawn): it goes with its folder,
        // so that a later feed that cannot be loaded does not bring it back.
        waiting_.reset();
        endWithoutUpdate(reason(Kind::upToDate, "version " + host_->version + " is the newest"));
        return;
    }
    const UpdateItem item = *best;
    delegate_.updateFound(owner_, item);
    if (!alive_) {
        return;
    }
    const bool alreadyWaiting = waiting_ && sameUpdate(waiting_->item, item);
    if (!alreadyWaiting) {
        waiting_.reset();
    }
    // Asked with the kind the cycle has now; a user's check may have taken it over meanwhile.
    const auto proceed =
        delegate_.mayProceed(owner_, item, std::get<cycle::Checking>(state_).kind);
    if (!alive_) {
        return;
    }
    // The kind once more: the delegate's answer may have come after a user's check.
    const CheckKind kind = std::get<cycle::Checking>(state_).kind;
    if (!proceed) {
        waiting_.reset();
        endCycle();
    } else if (alreadyWaiting && kind == CheckKind::background) {
        // Only the user's check installs; the update goes on waiting, downloaded.
        delegate_.updateDownloaded(owner_, item);
        if (!alive_) {
            return;
        }
        endCycle();
    } else if (alreadyWaiting) {
        extract(item);
    } else if (kind == CheckKind::background && !automaticDownloads_) {
        endCycle();  // found and allowed; nothing more without automatic downloads
    } else {
        download(kind, item);
    }
}

void Cycle::download(CheckKind kind, UpdateItem item) {
    if (!isSecureUrl(item.enclosureUrl)) {
        endWithoutUpdate(reason(Kind::downloadFailed,
                                "the update must be an https URL with a host: " +
                                    item.enclosureUrl));
        return;
    }
    if (item.enclosureLength == 0 || item.enclosureLength > kMaxArchiveBytes) {
        endWithoutUpdate(reason(Kind::downloadFailed, "the update's length is missing or too large"));
        return;
    }
    if (item.edSignature.empty()) {
        endWithoutUpdate(reason(Kind::signatureRefused, "the update carries no signature"));
        return;
    }
    auto made = WorkFolder::besideApplication(host_->folder);
    if (!made) {
        endWithoutUpdate(reason(Kind::downloadFailed, made.error()));
        return;
    }
    auto folder = std::make_shared<WorkFolder>(std::move(*made));
    state_ = cycle::Downloading{kind, item, folder};
    runJob<Outcome<fs::path>>(
        Kind::downloadFailed,
        [item, folder, key = host_->publicKey,
         limits = limits_](const std::atomic<bool>& cancelled) -> Outcome<fs::path> {
            const fs::path archive = folder->archive();
            {
                base::Fd fd(::open(archive.c_str(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
                if (!fd) {
                    return std::unexpected(reason(
                        Kind::downloadFailed,
                        std::string("cannot make the download file: ") + std::strerror(errno)));
                }
                auto fetched = fetchToFile(item.enclosureUrl, fd.get(), item.enclosureLength,
                                           cancelled, limits);
                if (!fetched) {
                    return std::unexpected(reason(
                        Kind::downloadFailed, "cannot download the update: " + fetched.error()));
                }
            }
            // Nothing reads the archive before this check.
            if (auto verified = verifyEd25519File(key, item.edSignature, archive); !verified) {
                return std::unexpected(reason(
                    Kind::signatureRefused, "the update's signature is refused: " + verified.error()));
            }
            return archive;
        },
        [](Cycle& self, Outcome<fs::path> archive) { self.downloaded(std::move(archive)); });
}

void Cycle::downloaded(Outcome<fs::path> archive) {
    auto& downloading = std::get<cycle::Downloading>(state_);
    if (!archive) {
        endWithoutUpdate(std::move(archive.error()));
        return;
    }
    const UpdateItem item = downloading.item;
    waiting_ = Waiting{item, downloading.folder};
    delegate_.updateDownloaded(owner_, item);
    if (!alive_) {
        return;
    }
    // The kind as it is now: a user's check made during the download takes the cycle over.
    if (std::get<cycle::Downloading>(state_).kind == CheckKind::background) {
        endCycle();  // the update waits for a user's check, which installs it
        return;
    }
    extract(item);
}

void Cycle::extract(UpdateItem item) {
    state_ = cycle::Extracting{item};
    delegate_.willExtract(owner_, item);
    if (!alive_) {
        return;
    }
    const fs::path staging = waiting_->folder->path() / ("staging-" + std::to_string(generation_));
    runJob<Outcome<fs::path>>(
        Kind::extractionFailed,
        [folder = waiting_->folder, staging, name = host_->folder.filename()](
            const std::atomic<bool>& cancelled) -> Outcome<fs::path> {
            const fs::path archive = folder->archive();
            removeQuietly(staging);
            std::error_code error;
            if (!fs::create_directory(staging, error)) {
                return std::unexpected(reason(
                    Kind::extractionFailed, "cannot make the staging folder: " + error.message()));
            }
            if (auto extracted = extractArchive(archive, staging, cancelled); !extracted) {
                return std::unexpected(reason(Kind::extractionFailed,
                                              "cannot unpack the update: " + extracted.error()));
            }
            auto application = stagedApplication(staging, name);
            if (!application) {
                return application;
            }
            if (auto links = checkLinksBeneath(*application); !links) {
                return std::unexpected(
                    reason(Kind::extractionFailed, "the update is refused: " + links.error()));
            }
            if (auto executable = executableOf(*application); !executable) {
                return std::unexpected(reason(Kind::extractionFailed,
                                              "the update is no application: " + executable.error()));
            }
            return application;
        },
        [](Cycle& self, Outcome<fs::path> application) {
            self.extracted(std::move(application));
        });
}

void Cycle::extracted(Outcome<fs::path> application) {
    if (!application) {
        waiting_.reset();
        endWithoutUpdate(std::move(application.error()));
        return;
    }
    const UpdateItem item = std::get<cycle::Extracting>(state_).item;
    // One installation per running application, whichever updater of this process makes it:
    // another one may have replaced the application already, or be replacing it now. Taken
    // before willInstall, so that a refused cycle never tells its delegate of an installation.
    auto claim = InstallClaim::take(runningProcess());
    if (!claim) {
        waiting_.reset();  // with its folder and the application staged in it
        endWithoutUpdate(claim.error().why == InstallClaim::Refusal::taken
                             ? reason(Kind::relaunchPending, claim.error().message)
                             : reason(Kind::installationFailed, claim.error().message));
        return;
    }
    auto held = std::make_shared<InstallClaim>(std::move(*claim));
    // Read before the replacement: a working folder inside the installed application is then
    // still named by its path, which afterwards leads into the new one.
    state_ = cycle::Installing{item, workingFolderOf(runningProcess()), held};
    delegate_.willInstall(owner_, item);
    if (!alive_) {
        return;
    }
    runJob<Outcome<fs::path>>(
        Kind::installationFailed,
        [installed = host_->folder, staged = *application, folder = waiting_->folder->path(),
         held](const std::atomic<bool>&) -> Outcome<fs::path> {
            // Not cancellable: once started, the replacement completes.
            if (auto replaced = replaceFolder(installed, staged); !replaced) {
                return std::unexpected(reason(Kind::installationFailed,
                                              "cannot install the update: " + replaced.error()));
            }
            held->keep();           // kept even if the updater is gone before the result arrives
            removeQuietly(folder);  // the old application and the archive
            auto executable = executableOf(installed);
            if (!executable) {
                return std::unexpected(reason(Kind::relaunchFailed, executable.error()));
            }
            return *executable;
        },
        [](Cycle& self, Outcome<fs::path> executable) { self.installed(std::move(executable)); });
}

void Cycle::installed(Outcome<fs::path> executable) {
    waiting_.reset();  // its folder went with the installation
    if (!executable) {
        endWithoutUpdate(std::move(executable.error()));
        return;
    }
    // The new application starts when this one ends, however it ends: a host that quits on the
    // notification below still gets it.
    const fs::path workingFolder = std::get<cycle::Installing>(state_).workingFolder;
    if (auto launched = relaunchAfter(runningProcess(), *executable, workingFolder); !launched) {
        endWithoutUpdate(reason(Kind::relaunchFailed, launched.error()));
        return;
    }
    // From here on this application is the old version: should it go on running (a terminate
    // that returns), it checks no more.
    nextCheck_.cancel();
    state_ = cycle::Relaunching{};
    env_.notifications.post(std::string(kWillRestartNotification), &owner_);
    // Queued behind the notification's delivery, so that observers hear of it first.
    env_.queue.post([weak = weak_from_this(), started = generation_] {
        const auto self = weak.lock();
        if (self && self->alive_ && self->generation_ == started) {
            self->relaunch();
        }
    });
}

void Cycle::relaunch() {
    delegate_.willRelaunch(owner_);
    if (!alive_) {
        return;
    }
    endCycle();
    if (env_.terminate) {
        env_.terminate();
        return;
    }
    std::exit(0);
}

// ---- endings

void Cycle::endCycle() {
    state_ = cycle::Idle{};
}

void Cycle::endWithoutUpdate(NoUpdateReason why) {
    endCycle();
    // A feed that cannot be loaded says nothing against a downloaded update: it goes on waiting,
    // and the delegate hears of it as from a check that found it.
    if (why.kind == Kind::checkFailed && waiting_) {
        const UpdateItem item = waiting_->item;
        delegate_.updateDownloaded(owner_, item);
        return;
    }
    delegate_.noUpdateFound(owner_, why);
}

pid_t Cycle::runningProcess() const {
    return env_.process != 0 ? env_.process : ::getpid();
}

void Cycle::shutDown() {
    alive_ = false;
    nextCheck_.cancel();
    resetTimer_.cancel();
    if (cancel_ && !std::holds_alternative<cycle::Installing>(state_)) {
        cancel_->store(true);
    }
    workers.joinAll();
    state_ = cycle::Idle{};
    waiting_.reset();
}

}  // namespace zuq::update_framework
