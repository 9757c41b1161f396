#pragma once

// The updater's answers to the software-update component: where the channel's feed lives, which
// channel-tagged items may be offered and which parameters describe the running application; and
// what each step of an update's life does to the updater's properties and marker. The only answer
// that refuses is mayProceed, for an update below the minimum safe version that applies to it.
//
// Every call arrives on the main queue, where the updater's state lives.

#include "updater/ZUQUpdater.hpp"
#include "updater/framework/delegate.hpp"

namespace zuq::updater {

class ZUQUpdaterDelegate final : public update_framework::UpdaterDelegate {
  public:
    // `updater` owns this delegate (through its controller) and so outlives it.
    explicit ZUQUpdaterDelegate(ZUQUpdater& updater) : updater_(updater) {}

    std::optional<std::string> feedUrl(update_framework::Updater&) override;
    std::set<std::string> allowedChannels(update_framework::Updater&) override;
    std::vector<update_framework::FeedParameter> feedParameters(update_framework::Updater&,
                                                                bool sendingSystemProfile) override;
    void appcastLoaded(update_framework::Updater&, const update_framework::Appcast&) override;
    void updateFound(update_framework::Updater&, const update_framework::UpdateItem&) override;
    void noUpdateFound(update_framework::Updater&,
                       const update_framework::NoUpdateReason&) override;
    std::expected<void, std::string> mayProceed(update_framework::Updater&,
                                                const update_framework::UpdateItem&,
                                                update_framework::CheckKind) override;
    void updateDownloaded(update_framework::Updater&, const update_framework::UpdateItem&) override;
    void willExtract(update_framework::Updater&, const update_framework::UpdateItem&) override;
    void willInstall(update_framework::Updater&, const update_framework::UpdateItem&) override;
    void willRelaunch(update_framework::Updater&) override;

  private:
    ZUQUpdater& updater_;
};

}  // namespace zuq::updater
