// A host built against the installed headers and libZUQUpdater alone: it must compile without
// the source tree, link, and see the library's errors cross into its own code.
// Usage: host BUNDLE-FOLDER SCRATCH-FOLDER; prints "ok" when everything behaves.

#include <cstdio>
#include <zuq/platform/main_queue/main_queue.hpp>
#include <zuq/updater/ZUQAppcastPolicy.hpp>
#include <zuq/updater/ZUQUpdateMarker.hpp>
#include <zuq/updater/ZUQUpdater.hpp>
#include <zuq/updater/ZUQUpdaterConfiguration.hpp>

using namespace zuq::updater;

#define CHECK(condition)                             \
    do {                                             \
        if (!(condition)) {                          \
            std::printf("failed: %s\n", #condition); \
            return 1;                                \
        }                                            \
    } while (0)

int main(int argc, char** argv) {
    CHECK(argc == 3);
    CHECK(ZUQAppcastPolicy::compare("1.9", "1.10") == ComparisonResult::orderedAscending);
    CHECK(ZUQUpdaterWillRestartNotification == "ZUQUpdaterWillRestart");

    auto feed = ZUQAppcastPolicy::parseAppcast(
        R"(<rss><item><enclosure zuq:version="2" zuq:minimumSafeVersion="1"/></item></rss>)");
    CHECK(feed && feed->minimumSafeVersionFor("2") == "1");

    auto bundle = zuq::platform::Bundle::at(argv[1]);
    CHECK(bundle);
    ZUQUpdaterConfiguration configuration(*bundle);
    CHECK(configuration.feedURL(ZUQUpdateChannel::beta).absoluteString() ==
          "https://updates.zuq.dev/beta/appcast.xml");

    try {
        ZUQUpdaterConfiguration(*zuq::platform::URL::parse("http://updates.zuq.dev/"), {}, "", {});
        CHECK(!"no error thrown");
    } catch (const ZUQUpdaterError& e) {
        CHECK(e == ZUQUpdaterError::insecureFeedURL("http://updates.zuq.dev/"));
    }

    std::filesystem::path file = std::filesystem::path(argv[2]) / "ZUQ" / "update.json";
    ZUQUpdateMarker marker("1.4.0", ZUQUpdateChannel::stable, true, false, false, {}, {});
    CHECK(marker.write(file));
    CHECK(ZUQUpdateMarker::read(file) == marker);

    // An updater of the bundle, started on the main queue. Its feed is a closed port on loopback:
    // the refresh at start fails and says so.
    auto closed = *zuq::platform::URL::parse("https://127.0.0.1:1/appcast.xml");
    auto updater = ZUQUpdater::init(
        ZUQUpdaterConfiguration(closed, {}, configuration.publicEDKey(), {}),
        ZUQUpdateChannel::stable, "1.4.0", file, ZUQUpdaterEnvironment{.application = argv[1]});
    CHECK(updater && !updater->isRestartPending() && updater->updatedVersion() == "1.4.0");
    updater->start();
    zuq::platform::MainQueue::shared().runUntil([&] { return updater->lastError().has_value(); },
                                                std::chrono::seconds(30));
    CHECK(updater->lastError() && updater->lastError()->starts_with("更新を確認できません: "));
    updater->stop();
    std::puts("ok");
    return 0;
}
