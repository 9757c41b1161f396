/*
 * Finds the application's data folder and moves data from the former folder names to the current
 * ones, on top of small path and file helpers. Migration works in a fixed order: the data folder
 * first, then the database files inside it, then the logs. New files are written under a temporary
 * name and given their final name once complete, and an existing destination file is left as it
 * is. Failures come back as error codes from the helpers and as readable text from the two
 * functions that depend on HOME.
 */
#include "ptyd/sys/paths.hpp"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/fd.hpp"
#include "base/utf8.hpp"
#include "ptyd/sys/error.hpp"

namespace zuq_sys::paths {
namespace {

// These folders are relative to HOME and have no leading slash, because join adds the separator.
constexpr std::string_view kDataDir = "Library/Application Support/ZUQ";
constexpr std::string_view kFormerDataDir = "Library/Application Support/Zelmo";
constexpr std::string_view kLogsDir = "Library/Logs/ZUQ";
constexpr std::string_view kFormerLogsDir = "Library/Logs/Zelmo";
constexpr const char* kNoHome = "HOME がありません";

// A variable that is set but empty gives an empty string, not none, so callers treat it as set.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// Follows symbolic links.
bool exists(const std::string& path) {
    // A dangling link, or a path that cannot be examined, counts as not existing.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Does not follow a final symbolic link.
bool present(const std::string& path) {
    // A dangling link counts as present here, unlike in exists.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// write may accept part of the data, so the loop advances by what was taken: if 4096 of 65536
// bytes go out, the next call offers the remaining 61440.
std::error_code write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_os_error();
        }
        if (n == 0) {
            // Without this exit a write that makes no progress would loop forever.
            return make_error_code(SysErrc::WriteZero);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return {};
}

// Copies the content of `from` into the new file `tmp` (created exclusively) and fsyncs it.
std::error_code copy_to_new(const std::string& from, const std::string& tmp) {
    int in_fd;
    do {
        in_fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    } while (in_fd < 0 && errno == EINTR);
    if (in_fd < 0) {
        return last_os_error();
    }
    zuq::base::Fd in(in_fd);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        return last_os_error();
    }
    // Opening a directory for reading succeeds, so directories have to be refused explicitly.
    if (S_ISDIR(st.st_mode)) {
        return os_error(EISDIR);
    }
    int out_fd;
    do {
        // O_EXCL makes the open fail if the name is already taken, even by a symbolic link, so no
        // existing file is overwritten.
        out_fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    } while (out_fd < 0 && errno == EINTR);
    if (out_fd < 0) {
        return last_os_error();
    }
    zuq::base::Fd out(out_fd);
    ::fchmod(out.get(), st.st_mode & 07777);  // the creation mask may have narrowed it
    std::vector<char> buf(1 << 16);
    while (true) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_os_error();
        }
        if (n == 0) {
            break;
        }
        if (auto ec = write_all(out.get(), buf.data(), static_cast<std::size_t>(n))) {
            return ec;
        }
    }
    // The content is flushed before the caller gives the file its final name, so a write error
    // surfaces while only the temporary name exists.
    if (::fsync(out.get()) != 0) {
        return last_os_error();
    }
    // Closed by hand because the destructor could not report an error; release keeps it from
    // closing the number a second time. On Linux the descriptor is gone even after EINTR, so that
    // case is not a failure and must not be retried.
    if (::close(out.release()) != 0 && errno != EINTR) {
        return last_os_error();
    }
    return {};
}

// Hard link, else copy (the database and its companions, step 5).
std::error_code link_or_copy(const std::string& from, const std::string& to) {
    // After a hard link both names refer to the same file, whereas a copy is independent. The link
    // also fails when the destination exists; the copy path then leaves that file alone.
    if (::link(from.c_str(), to.c_str()) == 0) {
        return {};
    }
    return copy_into_place(from, to);
}

}  // namespace

// An empty base adds no slash, so join("", "x") is "x". A leading slash in rel does not replace
// the base: join("/a", "/b") is "/a//b".
std::string join(std::string_view base, std::string_view rel) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') {
        out.push_back('/');
    }
    out.append(rel);
    return out;
}

// Works on the text alone and does not resolve "..". "/a//b/." gives "/a", "/x" gives "/", "./x"
// gives ".", and "x" gives an empty string, which is distinct from none.
std::optional<std::string> parent(std::string_view path) {
    // Empty components and "." (except a leading ".") are not significant and are dropped.
    bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        std::size_t end = slash == std::string_view::npos ? path.size() : slash;
        std::string_view part = path.substr(pos, end - pos);
        if (!part.empty() && !(part == "." && !(parts.empty() && !absolute && pos == 0))) {
            parts.push_back(part);
        }
        if (slash == std::string_view::npos) {
            break;
        }
        pos = slash + 1;
    }
    if (parts.empty()) {
        return std::nullopt;  // "", "/", "//"
    }
    parts.pop_back();
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out.push_back('/');
        }
        out.append(parts[i]);
    }
    return out;
}

// Error messages use this form; file operations must keep using the raw bytes.
std::string display(std::string_view bytes) {
    return zuq::base::utf8::repaired(bytes);
}

// Tries the folder itself first and climbs to the parent only on ENOENT. The empty path counts as
// existing, which ends the recursion for relative paths: the parent of "x" is "".
std::error_code create_dir_all(const std::string& path, mode_t mode) {
    if (path.empty()) {
        return {};
    }
    if (::mkdir(path.c_str(), mode) == 0) {
        return {};
    }
    int err = errno;
    if (err == ENOENT) {
        auto up = parent(path);
        if (!up) {
            return os_error(err);
        }
        if (auto ec = create_dir_all(*up, mode)) {
            return ec;
        }
        if (::mkdir(path.c_str(), mode) == 0) {
            return {};
        }
        err = errno;
    }
    // A failed mkdir is still success if a directory is there, for example one made meanwhile by
    // another process or reached through a link. A plain file at the path keeps the error.
    if (is_dir(path)) {
        return {};
    }
    return os_error(err);
}

// Success means that a file stands at the destination, not that it is this copy: one that was
// already there is kept.
std::error_code copy_into_place(const std::string& from, const std::string& to) {
    static std::atomic<unsigned> counter{0};
    auto folder = parent(to).value_or("");
    std::string base = to.substr(to.rfind('/') == std::string::npos ? 0 : to.rfind('/') + 1);
    // The temporary file sits in the destination's folder because links and renames do not cross
    // file systems. The process id and counter keep concurrent copies apart: "/d/zuq.db" with pid
    // 7 and counter 0 gives "/d/.zuq.db.copy-7-0".
    std::string tmp = join(folder, "." + base + ".copy-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(counter.fetch_add(1)));
    if (auto ec = copy_to_new(from, tmp)) {
        ::unlink(tmp.c_str());
        return ec;
    }
    std::error_code result;
    // link refuses to replace an existing name, and the content is already complete, so others see
    // either no file or a whole one.
    if (::link(tmp.c_str(), to.c_str()) != 0) {
        // Saved because renameat2 overwrites errno; if both calls fail, the link's error is the
        // one returned.
        int err = errno;
        if (err == EEXIST) {
            // Someone else put the file in place meanwhile: theirs stays; nothing is lost.
        } else if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) ==
                   0) {
            return {};  // a file system without hard links; the temporary name is gone
        } else if (errno != EEXIST) {
            result = os_error(err);
        }
    }
    ::unlink(tmp.c_str());
    return result;
}

// ZUQ_DATA_DIR wins and is returned as given. The folder is neither created nor checked here.
std::expected<std::string, std::string> app_support_dir() {
    if (auto dir = env("ZUQ_DATA_DIR")) {
        return *dir;
    }
    auto home = env("HOME");
    if (!home) {
        return std::unexpected(std::string(kNoHome));
    }
    return join(*home, kDataDir);
}

// Returns true when the data folder or the database was brought over, false when there was nothing
// to do. Once both are in place, another call returns false.
std::expected<bool, std::string> migrate_legacy_data() {
    // 1-2.
    if (env("ZUQ_DATA_DIR")) {
        // With an explicit data folder nothing is touched, the logs included.
        return false;
    }
    auto home = env("HOME");
    if (!home) {
        return std::unexpected(std::string(kNoHome));
    }
    // 3.
    const std::string data = join(*home, kDataDir);
    const std::string former_data = join(*home, kFormerDataDir);
    const std::string logs = join(*home, kLogsDir);
    const std::string former_logs = join(*home, kFormerLogsDir);
    bool migrated = false;

    // 4. Data folder: move it, or link the current name to it.
    if (!present(data) && exists(former_data)) {
        // After the move the former name becomes a link to the new place, so old paths keep
        // working. If the move fails, the link goes the other way: the data stays put and the
        // current name points to it.
        if (::rename(former_data.c_str(), data.c_str()) == 0) {
            ::symlink(data.c_str(), former_data.c_str());  // failure ignored
            migrated = true;
        } else if (::symlink(former_data.c_str(), data.c_str()) == 0) {
            migrated = true;
        } else {
            return std::unexpected(display(former_data) +
                                   " を移せません: " + error_text(last_os_error()));
        }
    }

    // 5. Database and companions.
    if (exists(data)) {
        const std::string zuq_db = join(data, "zuq.db");
        const std::string zelmo_db = join(data, "zelmo.db");
        // An existing zuq.db is left alone, even when the former database is there too.
        if (!exists(zuq_db) && exists(zelmo_db)) {
            if (auto ec = link_or_copy(zelmo_db, zuq_db)) {
                return std::unexpected(display(zelmo_db) + " を写せません: " + error_text(ec));
            }
            // SQLite looks for these files under the database's full name plus the suffix, so
            // "zelmo.db-wal" has to appear as "zuq.db-wal".
            for (const char* suffix : {"-wal", "-shm"}) {
                std::string to = zuq_db + suffix;
                std::string from = zelmo_db + suffix;
                if (!exists(to) && exists(from)) {
                    (void)link_or_copy(from, to);  // failures ignored
                }
            }
            migrated = true;
        }
    }

    // 6. Logs folder (failures ignored; the flag does not change).
    if (!exists(logs)) {
        // A former logs folder stays where it is and is reached through a link; without one a new
        // folder is made, its mode narrowed by the creation mask.
        if (exists(former_logs)) {
            ::symlink(former_logs.c_str(), logs.c_str());
        } else {
            (void)create_dir_all(logs, 0777);
        }
    }
    return migrated;
}

}  // namespace zuq_sys::paths
