#pragma once

// What the update component asks of its host, and what it tells it, over one update's life:
//   feedUrl, feedParameters          before the feed is fetched
//   appcastLoaded, allowedChannels   once it is read
//   updateFound or noUpdateFound     after the versions are compared
//   mayProceed                       before the update is downloaded or installed
//   updateDownloaded                 once the archive is downloaded and its signature checked
//   willExtract, willInstall         before unpacking and before replacing the application
//   willRelaunch                     just before the new application is started
// Every call arrives on the main queue. A check that fails at any point ends with noUpdateFound
// and the reason, except one that cannot load the feed while a downloaded update waits: that one
// tells of the waiting update again with updateDownloaded. Once an installed update is set to
// start when this application ends, every check ends at once with noUpdateFound (relaunchPending);
// so does a check that comes to install while another updater of this process is installing or
// has installed an update of the same application, which it leaves untouched.
// The delegate may destroy the controller from inside any call; nothing follows.

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "updater/framework/appcast.hpp"

namespace zuq::update_framework {

class Updater;

enum class CheckKind {
    userInitiated,  // the controller's checkNow(): goes on to install and relaunch
    background,     // scheduled checks and checkInBackground(): stop once the update is downloaded
};

// One "key=value" pair of the feed request's query; the display texts are for people.
struct FeedParameter {
    std::string key;
    std::string value;
    std::string displayKey;
    std::string displayValue;
};

struct NoUpdateReason {
    enum class Kind {
        upToDate,            // the feed offers nothing newer than the running version
        checkFailed,         // the feed location, its download or its parsing failed
        downloadFailed,      // the enclosure could not be downloaded as announced
        signatureRefused,    // the archive's signature is missing or does not verify
        extractionFailed,    // the archive could not be unpacked safely
        installationFailed,  // the application folder could not be replaced
        relaunchFailed,      // the new application could not be started
        relaunchPending,     // this application is or has been replaced; the new one starts when
                             // it ends
    };
    Kind kind;
    std::string message;
};

class UpdaterDelegate {
  public:
    virtual ~UpdaterDelegate() = default;

    // The feed location; none means the host bundle's kFeedURLKey entry. Must be https with a host.
    virtual std::optional<std::string> feedUrl(Updater&) { return std::nullopt; }
    // Channels whose items may be offered besides the items that name no channel.
    virtual std::set<std::string> allowedChannels(Updater&) { return {}; }
    // Query parameters of the feed request, in order. `sendingSystemProfile` is always false: the
    // component sends no system profile.
    virtual std::vector<FeedParameter> feedParameters(Updater&, bool /*sendingSystemProfile*/) {
        return {};
    }
    virtual void appcastLoaded(Updater&, const Appcast&) {}
    virtual void updateFound(Updater&, const UpdateItem&) {}
    virtual void noUpdateFound(Updater&, const NoUpdateReason&) {}
    // An error text refuses the update; that update's life ends there.
    virtual std::expected<void, std::string> mayProceed(Updater&, const UpdateItem&, CheckKind) {
        return {};
    }
    virtual void updateDownloaded(Updater&, const UpdateItem&) {}
    virtual void willExtract(Updater&, const UpdateItem&) {}
    virtual void willInstall(Updater&, const UpdateItem&) {}
    virtual void willRelaunch(Updater&) {}
};

}  // namespace zuq::update_framework
