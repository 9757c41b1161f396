#pragma once

// Unpacks an update archive (tar.gz, tar.xz or zip) into a staging folder with libarchive, letting
// no entry reach outside it: absolute paths, ".." components, hard links and symbolic links whose
// targets leave the folder, and device, FIFO and socket entries all refuse the whole archive.
// Set-user-id and similar mode bits are not restored.
//
// The extraction gives the calling thread its own working directory (unshare(CLONE_FS)) so that
// entries are written relative to the staging folder; call it on a thread of its own that ends
// afterwards, never on the host's main thread.

#include <atomic>
#include <expected>
#include <filesystem>
#include <string>

namespace zuq::update_framework {

// `staging` must exist and be empty. `cancel`, when it becomes true, stops between entries.
std::expected<void, std::string> extractArchive(const std::filesystem::path& archive,
                                                const std::filesystem::path& staging,
                                                const std::atomic<bool>& cancel);

// Whether a symbolic link at `entry` (relative to the staging folder, whose first name is the
// application folder) pointing to `target` stays inside that application folder whatever the
// other links in it are: a relative target whose ".." components all come first and climb no
// higher than the application folder. A link directly in the staging folder never stays inside.
// A hard link to a symbolic link is measured as a symbolic link at the hard link's place.
bool linkStaysInside(const std::filesystem::path& entry, const std::filesystem::path& target);

// Checks the extracted tree itself: every symbolic link under `application`, followed through
// every link it meets, resolves beneath `application` (openat2 with RESOLVE_BENEATH from the
// folder's descriptor). A link to a missing name is allowed; anything else fails with the link's
// name.
std::expected<void, std::string> checkLinksBeneath(const std::filesystem::path& application);

// Whether `entry` is a relative path with no ".." component.
bool isContainedPath(const std::filesystem::path& entry);

}  // namespace zuq::update_framework
