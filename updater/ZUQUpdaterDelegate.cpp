/*
 * Translates the steps of an update cycle into changes of the updater's state. A check asks for
 * the feed and its parameters, then reports the parsed feed, asks for the allowed channels,
 * announces the best item and asks whether it may proceed; download, unpacking, installation and
 * relaunch follow. The selected channel is read anew at each question, so it decides the feed, the
 * offered items and the minimum version together.
 */
#include "updater/ZUQUpdaterDelegate.hpp"

#include "updater/ZUQAppcastPolicy.hpp"

namespace zuq::updater {

namespace fw = update_framework;

std::optional<std::string> ZUQUpdaterDelegate::feedUrl(fw::Updater&) {
    // The cycle falls back to the host application's own feed only when this answer is absent, so
    // returning a value keeps it on the channel's feed.
    return updater_.configuration_.feedURL(updater_.channel_).absoluteString();
}

std::set<std::string> ZUQUpdaterDelegate::allowedChannels(fw::Updater&) {
    if (updater_.channel_ == ZUQUpdateChannel::beta) {
        return {std::string(ZUQUpdateChannel::beta.rawValue())};
    }
    // An empty set still lets untagged items through, since the cycle skips only items whose tag
    // is not in the set.
    return {};
}

std::vector<fw::FeedParameter> ZUQUpdaterDelegate::feedParameters(fw::Updater&, bool) {
    const std::string& version = updater_.currentVersion_;
    const std::string channel(updater_.channel_.rawValue());
    return {{"version", version, "Version", version},
            {"channel", channel, "Channel", channel},
            {"arch", "arm64", "Architecture", "arm64"}};
}

void ZUQUpdaterDelegate::appcastLoaded(fw::Updater&, const fw::Appcast&) {
    updater_.refreshMinimumSafeVersion();
}

void ZUQUpdaterDelegate::updateFound(fw::Updater&, const fw::UpdateItem& item) {
    updater_.availableVersion_ = item.displayVersion();
    // Cleared even if this update is already downloaded; a following updateDownloaded or
    // willInstall sets it again.
    updater_.isRestartPending_ = false;
}

void ZUQUpdaterDelegate::noUpdateFound(fw::Updater&, const fw::NoUpdateReason& why) {
    // The installed update starts when this process ends, as the marker already says; a marker of
    // the running (old) version would make the next launch report that one as updated.
    if (why.kind == fw::NoUpdateReason::Kind::relaunchPending) {
        return;
    }
    // Failures arrive here too, so a failed installation takes back what willInstall recorded.
    updater_.availableVersion_.reset();
    updater_.isRestartPending_ = false;
    updater_.writeMarker(false, updater_.currentVersion_, false);
}

std::expected<void, std::string> ZUQUpdaterDelegate::mayProceed(fw::Updater&,
                                                                const fw::UpdateItem& item,
                                                                fw::CheckKind) {
    const std::string& candidate = item.displayVersion();
    std::optional<std::string> minimum;
    if (const auto feed = updater_.appcasts_.find(updater_.channel_);
        feed != updater_.appcasts_.end()) {
        minimum = feed->second.minimumSafeVersionFor(candidate);
    }
    // The stored minimum steps in only when the feed gave none. An empty string from the feed
    // counts as given and, below, means no limit.
    if (!minimum) {
        if (const auto stored = updater_.minimumSafeByChannel_.find(updater_.channel_);
            stored != updater_.minimumSafeByChannel_.end()) {
            minimum = stored->second;
        }
    }
    updater_.minimumSafeVersion_ = minimum;
    // Equality passes: with a minimum of 2.1, candidate 2.0 is refused and 2.1 goes on.
    if (minimum && !minimum->empty() &&
        ZUQAppcastPolicy::compare(candidate, *minimum) == ComparisonResult::orderedAscending) {
        return std::unexpected(
            ZUQUpdaterError::versionBelowMinimumSafe(candidate, *minimum).errorDescription());
    }
    return {};
}

void ZUQUpdaterDelegate::updateDownloaded(fw::Updater&, const fw::UpdateItem& item) {
    if (auto verified = updater_.verifyTeamIdentifier(); !verified) {
        updater_.lastError_ = verified.error().errorDescription();
        return;
    }
    // May run repeatedly for one update: the cycle also calls this when a later check finds it
    // still waiting, or when the feed cannot be loaded meanwhile.
    updater_.availableVersion_ = item.displayVersion();
    updater_.isRestartPending_ = true;
    updater_.writeMarker(true, item.displayVersion(), false);
}

void ZUQUpdaterDelegate::willExtract(fw::Updater&, const fw::UpdateItem&) {
    if (auto verified = updater_.verifyTeamIdentifier(); !verified) {
        updater_.lastError_ = verified.error().errorDescription();
    }
}

void ZUQUpdaterDelegate::willInstall(fw::Updater&, const fw::UpdateItem& item) {
    updater_.availableVersion_ = item.displayVersion();
    updater_.isRestartPending_ = true;
    // Written before the application folder is replaced, because the cycle starts that job after
    // this call returns.
    updater_.writeMarker(true, item.displayVersion(), true);
}

void ZUQUpdaterDelegate::willRelaunch(fw::Updater&) {
    updater_.markRestarting();
}

}  // namespace zuq::updater
