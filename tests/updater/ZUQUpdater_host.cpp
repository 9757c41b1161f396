// A host application for the updater, linked against libZUQUpdater alone and run from inside an
// application bundle. It builds the updater from its main bundle and the stored channel, the way a
// host does, and then:
//   - when the updater reports an updated version (this launch follows an update), writes
//     "updatedVersion=<version> isRestartPending=<0|1>" to the file named by
//     ZUQ_TEST_HOST_REPORT and exits;
//   - otherwise starts the updater and asks for a check every 100 ms until an update is under
//     way (one that the minimum safe version allows), appending every change of the updater's
//     properties to "<report>.trace" as "min=<m> available=<a> pending=<0|1> error=<e>
//     marker=<version>[,ready][,restarting]" (or "marker=none"), until the relaunched application
//     has written its report (60 seconds at most). Exit status 0 when that report came.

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
#include "updater/ZUQAppcastPolicy.hpp"
#include "updater/ZUQUpdater.hpp"

using namespace zuq;
using updater::ZUQUpdateChannel;
using updater::ZUQUpdater;

namespace {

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
    const auto bundle = platform::Bundle::main();
    if (!bundle) {
        std::fputs("not inside an application bundle\n", stderr);
        return 2;
    }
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
    queue.post(tick);
    const bool relaunched =
        queue.runUntil([&] { return std::filesystem::exists(report); }, std::chrono::seconds(60));
    u->stop();
    return relaunched ? 0 : 1;
}
