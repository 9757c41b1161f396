#pragma once

// For tests run as root: turns the calling (forked) process into an unprivileged user that can
// still pass through private folders, so that only the peer-credential checks stand in its way.

namespace zuq::test {

constexpr unsigned unprivileged_uid = 65534;

// Switches to uid/gid 65534, keeping only the capabilities to bypass file permission checks.
// Returns false when that fails.
bool become_foreign_user_keeping_file_access();

}  // namespace zuq::test
