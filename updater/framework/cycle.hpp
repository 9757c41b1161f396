#pragma once

// The updater's inner object: its settings, the schedule of its checks and the update cycle, step
// by step from the check to the relaunch, with the worker threads that do the slow steps. The
// Updater holds it in a std::shared_ptr; main-queue tasks hold it weakly and do nothing once it
// is gone.
//
// Threads: everything on the main queue's thread, except the jobs handed to the workers, which
// touch none of its members.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "updater/framework/cycle_state.hpp"
#include "updater/framework/host_application.hpp"
#include "updater/framework/schedule.hpp"
#include "updater/framework/updater.hpp"
#include "updater/framework/workers.hpp"

namespace zuq::update_framework {

class Cycle : public std::enable_shared_from_this<Cycle> {
  public:
    Cycle(Updater& owner, UpdaterDelegate& delegate, UpdaterEnvironment environment,
          TransferLimits limits);

    // Before start(): none.
    const std::optional<HostApplication>& host() const { return host_; }
    std::expected<void, std::string> start();

    void setAutomaticChecks(bool on);
    bool automaticChecks() const { return automaticChecks_; }
    void setAutomaticDownloads(bool on) { automaticDownloads_ = on; }
    bool automaticDownloads() const { return automaticDownloads_; }
    void setInterval(std::chrono::seconds interval);
    std::chrono::seconds interval() const { return interval_; }

    void check(CheckKind kind);
    void resetSoon();
    bool busy() const { return !std::holds_alternative<cycle::Idle>(state_); }

    // Cancels the job in flight (unless it installs), joins the workers and removes the work
    // folder; nothing more reaches the delegate.
    void shutDown();

    Workers workers;  // joined when their results arrive

  private:
    template <class T>
    using Outcome = std::expected<T, NoUpdateReason>;

    // Runs `work` on a worker; `done` gets its result on the main queue unless the updater is
    // gone or the cycle was abandoned meanwhile.
    template <class Result>
    void runJob(NoUpdateReason::Kind failure, std::function<Result(const std::atomic<bool>&)> work,
                std::function<void(Cycle&, Result)> done);

    void scheduleCheck(std::chrono::seconds delay);
    void reset();
    void abandon();

    void appcastArrived(Outcome<Appcast> appcast);
    void download(CheckKind kind, UpdateItem item);
    void downloaded(Outcome<std::filesystem::path> archive);
    void extract(UpdateItem item);
    void extracted(Outcome<std::filesystem::path> application);
    void installed(Outcome<std::filesystem::path> executable);
    void relaunch();

    void endCycle();
    void endWithoutUpdate(NoUpdateReason why);

    // The process whose end starts the installed update: env_.process, else this one.
    pid_t runningProcess() const;

    Updater& owner_;
    UpdaterDelegate& delegate_;
    UpdaterEnvironment env_;
    const TransferLimits limits_;
    bool alive_ = true;  // false once the updater is being destroyed: nothing more may happen

    bool automaticChecks_ = false;
    bool automaticDownloads_ = false;
    std::chrono::seconds interval_{3600};
    std::optional<HostApplication> host_;  // read by start()
    Schedule nextCheck_;
    Schedule resetTimer_;

    CycleState state_;
    std::optional<Waiting> waiting_;  // downloaded, verified, not yet installed
    std::uint64_t generation_ = 0;    // advanced when a cycle is abandoned: its results are dropped
    std::shared_ptr<std::atomic<bool>> cancel_;  // of the job in flight
};

}  // namespace zuq::update_framework
