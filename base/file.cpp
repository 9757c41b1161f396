#include "base/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/fd.hpp"

namespace zuq::base {
namespace {

std::unexpected<std::error_code> last_error() {
    return std::unexpected(std::error_code(errno, std::generic_category()));
}

}  // namespace

std::expected<std::string, std::error_code> read_file(const std::filesystem::path& path,
                                                      std::size_t limit) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return last_error();
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return last_error();
    }
    if (S_ISDIR(st.st_mode)) {
        return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    const auto too_large = std::unexpected(std::make_error_code(std::errc::file_too_large));
    // The size is a hint only: the file may grow or shrink while it is read, and pipes and
    // /proc files report 0. One byte past the limit is read to tell "exactly limit" from "more".
    const auto hinted = static_cast<std::size_t>(std::max<off_t>(st.st_size, 0));
    if (S_ISREG(st.st_mode) && hinted > limit) {
        return too_large;
    }
    const std::size_t cap = limit < SIZE_MAX ? limit + 1 : limit;
    std::string bytes;
    bytes.resize(std::min(cap, std::max<std::size_t>(hinted + 1, 4096)));
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > limit) {
                return too_large;
            }
            bytes.resize(std::min(cap, std::max(used * 2, used + 4096)));
        }
        const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return last_error();
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    if (used > limit) {
        return too_large;
    }
    bytes.resize(used);
    return bytes;
}

}  // namespace zuq::base
