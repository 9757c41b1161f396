#pragma once

// Where the updater's update cycle stands: one value per step, holding what that step needs and
// nothing else. A downloaded update that waits for installation is kept apart (Waiting), since it
// outlives the cycle that downloaded it.
//
// A work folder is shared with the worker that writes into it: when a cycle is abandoned, the
// folder goes once that worker has ended, never from under it.

#include <filesystem>
#include <memory>
#include <variant>

#include "updater/framework/appcast.hpp"
#include "updater/framework/delegate.hpp"
#include "updater/framework/relaunch.hpp"
#include "updater/framework/work_folder.hpp"

namespace zuq::update_framework {

namespace cycle {

struct Idle {};
// The feed is being fetched and read.
struct Checking {
    CheckKind kind;
};
// The item's archive is being downloaded into `folder` and verified.
struct Downloading {
    CheckKind kind;
    UpdateItem item;
    std::shared_ptr<WorkFolder> folder;
};
// The waiting archive is being unpacked; only a user's cycle gets here.
struct Extracting {
    UpdateItem item;
};
// The staged application is being put in the installed one's place; not cancellable.
struct Installing {
    UpdateItem item;
    // The running application's working folder by its path, read before the installation
    // replaced what it may lie in; empty when it has none.
    std::filesystem::path workingFolder;
    // Shared with the worker that replaces the application, which keeps it once it has: the
    // claim is released only when the installation fails or never begins.
    std::shared_ptr<InstallClaim> claim;
};
// The new application is set to start when this one ends; the delegate is being told.
struct Relaunching {};

}  // namespace cycle

using CycleState = std::variant<cycle::Idle, cycle::Checking, cycle::Downloading,
                                cycle::Extracting, cycle::Installing, cycle::Relaunching>;

// A downloaded, verified update and the folder that holds its archive.
struct Waiting {
    UpdateItem item;
    std::shared_ptr<WorkFolder> folder;
};

}  // namespace zuq::update_framework
