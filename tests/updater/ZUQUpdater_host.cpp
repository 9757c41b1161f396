// A host application for the updater, linked against libZUQUpdater alone and run from inside an
// application bundle. It builds the updater from its main bundle and the stored channel, the way a
// host does. Every copy appends "start <version> <pid>" to "<report>.log" when it starts and
// "exit <pid>" from an atexit handler, so that the order of the copies shows from outside. Then:
//   - when the updater reports an updated version (this launch follows an update), writes
//     "updatedVersion=<version> isRestartPending=<0|1>" to the file named by
//     ZUQ_TEST_HOST_REPORT and exits with status 0;
//   - otherwise starts the updater, runs the main queue and asks for a check every 100 ms until an
//     update is under way (one that the minimum safe version allows), appending every change of
//     the updater's properties to "<report>.trace" as "min=<m> available=<a> pending=<0|1>
//     error=<e> marker=<version>[,ready][,restarting]" (or "marker=none"), and the state once
//     more on the will-restart notification. The update ends this copy. With ZUQ_TEST_HOST_EXIT_ON_RESTART set, the host ends itself with status 3 on the
//     will-restart notification.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/bundle/bundle.hpp"
#include "platform/file_manager/file_manager.hpp"
#include "platform/main_queue/main_queue.hpp"
#include "platform/notification_center/notification_center.hpp"
#include "updater/ZUQAppcastPolicy.hpp"
#include "updater/ZUQUpdater.hpp"

using namespace zuq;
using updater::ZUQUpdateChannel;
using updater::ZUQUpdater;

namespace {

std::string logFile;

void logLine(const std::string& line) {
    std::ofstream(logFile, std::ios::app) << line << std::endl;
}

void logExit() {
    logLine("exit " + std::to_string(::getpid()));
}

std::string state(const ZUQUpdater& u) {
    std::string marker = "none";
    if (const auto m = updater::ZUQUpdateMarker::read(
            updater::ZUQUpdateMarker::fileURL(platform::FileManager::defaultManager()))) {
        marker = m->version + (m->ready ? ",ready" : "") + (m->restarting ? ",restarting" : "");
    }
    return "min=" + u.minimumSafeVersion().value_or("") +
           " available=" + u.availableVersion().value_or("") +
           " pending=" + (u.isRestartPending() ? "1" : "0") +
           " error=" + u.lastError().value_or("") + " marker=" + marker;
}

}  // namespace

int main() {
    const char* reportVariable = std::getenv("ZUQ_TEST_HOST_REPORT");
    if (!reportVariable) {
        std::fputs("ZUQ_TEST_HOST_REPORT is not set\n", stderr);
        return 2;
    }
    const std::filesystem::path report = reportVariable;
    logFile = report.string() + ".log";
    const auto bundle = platform::Bundle::main();
    if (!bundle) {
        std::fputs("not inside an application bundle\n", stderr);
        return 2;
    }
    logLine("start " + bundle->infoString("CFBundleShortVersionString").value_or("?") + " " +
            std::to_string(::getpid()));
    std::atexit(logExit);
    const ZUQUpdateChannel channel =
        ZUQUpdateChannel::stored(platform::FileManager::defaultManager())
            .value_or(ZUQUpdateChannel::stable);
    std::shared_ptr<ZUQUpdater> u = ZUQUpdater::make(*bundle, channel);
    if (!u) {
        std::fputs("the bundle's update configuration is invalid\n", stderr);
        return 2;
    }

    if (u->updatedVersion()) {
        std::ofstream(report) << "updatedVersion=" << *u->updatedVersion()
                              << " isRestartPending=" << (u->isRestartPending() ? 1 : 0) << "\n";
        return 0;
    }

    platform::MainQueue& queue = platform::MainQueue::shared();
    if (std::getenv("ZUQ_TEST_HOST_EXIT_ON_RESTART")) {
        platform::NotificationCenter::shared().addObserver(
            std::string(updater::ZUQUpdaterWillRestartNotification),
            [](const platform::Notification&) { std::exit(3); });
    }
    std::ofstream trace(report.string() + ".trace");
    std::string last;
    bool checking = true;
    std::function<void()> tick = [&] {
        const std::string now = state(*u);
        if (now != last) {
            trace << now << std::endl;
            last = now;
        }
        // Wait for the first reading of the feed, then check until an update that the minimum
        // safe version allows has been found: that one goes on to install and relaunch.
        if (checking && u->availableVersion() &&
            updater::ZUQAppcastPolicy::allows(*u->availableVersion(), u->minimumSafeVersion())) {
            checking = false;
        }
        if (checking && u->minimumSafeVersion()) {
            u->checkForUpdates();
        }
        queue.postAfter(std::chrono::milliseconds(100), tick);
    };
    u->start();
    // The last steps before the relaunch come too quickly for the ticks; the will-restart
    // notification shows where they ended (heard after the updater's own observer).
    platform::NotificationCenter::shared().addObserver(
        std::string(updater::ZUQUpdaterWillRestartNotification),
        [&](const platform::Notification&) { trace << state(*u) << std::endl; });
    queue.post(tick);
    queue.run();  // the update ends the process from inside
    u->stop();
    return 1;
}
