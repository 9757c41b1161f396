// A host built against the installed headers and libZUQUpdater alone: it must compile without
// the source tree, link, and see the library's errors cross into its own code.
// Usage: host BUNDLE-FOLDER SCRATCH-FOLDER; prints "ok" when everything behaves.

#include <cstdio>
#include <zuq/updater/ZUQAppcastPolicy.hpp>
#include <zuq/updater/ZUQUpdateMarker.hpp>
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
    std::puts("ok");
    return 0;
}
