#pragma once

// The daemon's data directory and the migration of the former product's data.
//
// Paths are byte strings (std::string) as the system hands them over: environment values are
// taken as raw bytes without a UTF-8 check. Error texts are Japanese.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zuq_sys::paths {

// `base` joined with `rel`: one "/" between unless `base` is empty or already ends with "/".
std::string join(std::string_view base, std::string_view rel);

// The path's parent folder: none for "" and "/" (and other
// paths made of slashes only), "" for a single relative component ("a" -> ""), "/" for "/a".
// Trailing slashes and "." components between are not significant ("a/b/" -> "a").
std::optional<std::string> parent(std::string_view path);

// The path rendered as text: byte sequences that are not valid UTF-8 become U+FFFD (one per
// maximal subpart, as the Unicode Standard substitutes them).
std::string display(std::string_view path);

// Creates `path` and its missing parents, each new folder with `mode` before the file-creation
// mask; a folder that already exists is not an error. The empty path succeeds at once.
std::error_code create_dir_all(const std::string& path, mode_t mode = 0777);

// Puts a copy of `from` at `to` without ever replacing or truncating an existing `to`: copies to a
// fresh temporary name in `to`'s folder, fsyncs it, then links it into place only when `to` is
// still absent (a `to` that appeared meanwhile, e.g. from a second daemon migrating at the same
// moment, is left as it is and counts as success); the temporary name is always removed.
// Permission bits are carried over; other metadata is not.
std::error_code copy_into_place(const std::string& from, const std::string& to);

// The data directory: $ZUQ_DATA_DIR unchanged when set (empty included); otherwise
// $HOME/Library/Application Support/ZUQ; "HOME がありません" without HOME.
std::expected<std::string, std::string> app_support_dir();

// Carries the former product's data folder, database (with "-wal"/"-shm") and logs folder over
// to the current names. True when something was migrated. Errors: "HOME がありません",
// "{former folder} を移せません: {os error}", "{zelmo.db} を写せません: {os error}".
// Does nothing (false) when ZUQ_DATA_DIR is set.
std::expected<bool, std::string> migrate_legacy_data();

}  // namespace zuq_sys::paths
