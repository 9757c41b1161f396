/*
 * Replaces a file by writing a new one beside it and renaming that over the old. The steps run in
 * a fixed order: create, write, flush, close, rename. The first failure is kept as the result,
 * skips the later steps except the close, and leads to the new file's removal.
 */
#include "platform/file_manager/file_data.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "base/fd.hpp"

namespace zuq::platform {
namespace {

using zuq::base::Fd;

// Call this right after the failed call, before another one can change errno.
std::error_code lastError() {
    return std::error_code(errno, std::generic_category());
}

std::expected<void, std::error_code> writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(lastError());
        }
        // write() may take only part: if 4 of 10 bytes go out, the next round starts at the fifth
        // with 6 left.
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// A hidden sibling of `path` that did not exist before, opened for writing.
std::expected<std::pair<std::filesystem::path, Fd>, std::error_code> createSibling(
    const std::filesystem::path& path) {
    std::random_device random;
    const std::string name = path.filename().string();
    for (int attempt = 0; attempt < 100; ++attempt) {
        // For settings.json this gives a name like .settings.json.12345. Staying in the same
        // folder keeps the later rename within one file system.
        std::string tempName(1, '.');
        tempName.append(name).append(1, '.').append(std::to_string(random()));
        std::filesystem::path temp = path;
        temp.replace_filename(tempName);
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd) {
            return std::pair{std::move(temp), std::move(fd)};
        }
        // Only a name already taken is worth another try; other errors would come back with a new
        // number.
        if (errno != EEXIST) {
            return std::unexpected(lastError());
        }
    }
    return std::unexpected(std::make_error_code(std::errc::file_exists));
}

}  // namespace

std::expected<void, std::error_code> writeFileAtomically(const std::filesystem::path& path,
                                                         std::string_view bytes) {
    auto sibling = createSibling(path);
    if (!sibling) {
        return std::unexpected(sibling.error());
    }
    auto& [temp, fd] = *sibling;
    auto written = writeAll(fd.get(), bytes);
    if (written && ::fsync(fd.get()) != 0) {
        written = std::unexpected(lastError());
    }
    // fsync has reported any late write error; the descriptor goes before the rename.
    fd.reset();
    if (written && ::rename(temp.c_str(), path.c_str()) != 0) {
        written = std::unexpected(lastError());
    }
    if (!written) {
        ::unlink(temp.c_str());
    }
    return written;
}

}  // namespace zuq::platform
