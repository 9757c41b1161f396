#include "updater/framework/updater.hpp"

#include "updater/framework/cycle.hpp"
#include "updater/framework/host_application.hpp"

namespace zuq::update_framework {

std::expected<UpdaterEnvironment, std::string> UpdaterEnvironment::forMainBundle() {
    auto folder = mainApplicationFolder();
    if (!folder) {
        return std::unexpected(folder.error());
    }
    return UpdaterEnvironment{platform::MainQueue::shared(), platform::NotificationCenter::shared(),
                              *folder};
}

Updater::Updater(UpdaterDelegate& delegate, UpdaterEnvironment environment, TransferLimits limits)
    : cycle_(std::make_shared<Cycle>(*this, delegate, std::move(environment), limits)) {}

Updater::~Updater() {
    cycle_->shutDown();
}

void Updater::setAutomaticChecks(bool on) {
    cycle_->setAutomaticChecks(on);
}

bool Updater::automaticChecks() const {
    return cycle_->automaticChecks();
}

void Updater::setAutomaticDownloads(bool on) {
    cycle_->setAutomaticDownloads(on);
}

bool Updater::automaticDownloads() const {
    return cycle_->automaticDownloads();
}

void Updater::setCheckInterval(std::chrono::seconds interval) {
    cycle_->setInterval(interval);
}

std::chrono::seconds Updater::checkInterval() const {
    return cycle_->interval();
}

std::expected<void, std::string> Updater::start() {
    return cycle_->start();
}

bool Updater::started() const {
    return cycle_->host().has_value();
}

void Updater::checkInBackground() {
    check(CheckKind::background);
}

void Updater::resetCycleSoon() {
    cycle_->resetSoon();
}

bool Updater::busy() const {
    return cycle_->busy();
}

void Updater::check(CheckKind kind) {
    const auto keep = cycle_;  // the delegate may destroy this updater during the check
    keep->check(kind);
}

UpdaterController::UpdaterController(UpdaterDelegate& delegate, UpdaterEnvironment environment,
                                     TransferLimits limits)
    : updater_(delegate, std::move(environment), limits) {}

}  // namespace zuq::update_framework
