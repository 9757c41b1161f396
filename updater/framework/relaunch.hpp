#pragma once

// Starts an application's executable once the running application has ended, so that two copies
// never run at once. A relauncher process is forked now; it waits on the ended process's pidfd
// and only then replaces itself with the executable: a new session, no arguments, the caller's
// environment, standard input from /dev/null, standard output and error inherited (/dev/null in
// place of one that the caller had closed) and no other descriptor, every signal at its default
// and none blocked. No shell is involved.
//
// The relauncher is the caller's child; once the caller has ended the system adopts it (and the
// application it becomes) and reaps it.
//
// The claims to install over a running application (InstallClaim) are kept in the same book as the
// arranged relaunches, so that one installation and one relaunch follow each other per process.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace zuq::update_framework {

// Forks the relauncher for `executable`, which starts once `process` has ended (any process this
// one may watch; usually its own), in `workingFolder` as that path reads then (a path into a
// replaced application leads into the new one), or in "/" when it is empty or cannot be entered.
// Returns the relauncher's id. Fails, with nothing started, when `process` cannot be watched, a
// relaunch is already arranged for it, or the relauncher cannot be made.
std::expected<pid_t, std::string> relaunchAfter(pid_t process,
                                                const std::filesystem::path& executable,
                                                const std::filesystem::path& workingFolder);

// Whether this process has made a relauncher that still waits for `process` to end: that
// process's application has been replaced, and the new one starts when it ends. A claim alone
// does not count.
bool relaunchArranged(pid_t process);

// The right to replace the application of a running process. This process grants one claim per
// running process at a time, so that two updaters in one host never both install: whoever would
// replace the application takes the claim first. The holder calls keep() once the application has
// been replaced; the claim then lasts until that process ends. A claim dropped without keep() (the
// installation failed, or never began) is released when the object goes.
//
// Thread-safe: take(), keep() and the release are atomic with one another and with
// relaunchAfter() and relaunchArranged().
class InstallClaim {
  public:
    enum class Refusal {
        taken,        // another claim holds it, or a relaunch is already arranged for the process
        cannotWatch,  // the process cannot be watched (it is gone, or no descriptor is left)
    };
    struct Refused {
        Refusal why;
        std::string message;
    };

    // Takes the claim for `process`. Refused as taken while another claim for it is held, kept or
    // not, or a relaunch is arranged for it; as cannotWatch, with nothing claimed, when the process
    // cannot be watched.
    static std::expected<InstallClaim, Refused> take(pid_t process);

    InstallClaim(InstallClaim&& other) noexcept;
    InstallClaim& operator=(InstallClaim&&) = delete;
    InstallClaim(const InstallClaim&) = delete;
    InstallClaim& operator=(const InstallClaim&) = delete;
    ~InstallClaim();

    // The application has been replaced: the claim outlives this object, to the process's end.
    void keep();

  private:
    explicit InstallClaim(std::uint64_t id) : id_(id) {}

    std::uint64_t id_;  // 0 once moved from
};

// The working folder of `process` by the path that names it now; empty when no path does (it was
// removed) or it cannot be read.
std::filesystem::path workingFolderOf(pid_t process);

}  // namespace zuq::update_framework
