/*
 * Gives the daemon's own system-layer errors a std::error_category and turns error codes into
 * display text. Codes made from SysErrc carry that category, while errno numbers go into the
 * system category. error_text looks at the category to decide which wording applies.
 */
#include "ptyd/sys/error.hpp"

#include <cerrno>

namespace zuq_sys {
namespace {

class SysCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "zuq_sys"; }

    std::string message(int value) const override {
        switch (static_cast<SysErrc>(value)) {
            case SysErrc::PtyClosed:
                return "PTY は閉じています";
            case SysErrc::WriteZero:
                return "failed to write whole buffer";
            case SysErrc::NoParentDirectory:
                return "ソケットの親ディレクトリがありません";
            case SysErrc::NotASocket:
                return "ソケット以外のファイルが同じ場所にあります";
            case SysErrc::AddressTooLong:
                return "path must be shorter than SUN_LEN";
            case SysErrc::NulInPath:
                return "path contains a NUL byte";
        }
        return "unknown error";
    }

    // This mapping lets callers compare a code with a std::errc value; three different path errors
    // all equal invalid_argument.
    std::error_condition default_error_condition(int value) const noexcept override {
        switch (static_cast<SysErrc>(value)) {
            case SysErrc::PtyClosed:
                return std::errc::not_connected;
            case SysErrc::WriteZero:
                return std::errc::io_error;
            case SysErrc::NoParentDirectory:
            case SysErrc::AddressTooLong:
            case SysErrc::NulInPath:
                return std::errc::invalid_argument;
            case SysErrc::NotASocket:
                return std::errc::file_exists;
        }
        // A number outside SysErrc maps to no generic kind and equals just itself.
        return std::error_condition(value, *this);
    }
};

}  // namespace

const std::error_category& sys_category() noexcept {
    // Categories are compared by address, so all codes must refer to this single instance.
    static const SysCategory category;
    return category;
}

std::error_code make_error_code(SysErrc e) noexcept {
    return std::error_code(static_cast<int>(e), sys_category());
}

std::error_code last_os_error() noexcept {
    // Must be called before anything else can overwrite errno.
    return os_error(errno);
}

std::error_code os_error(int errnum) noexcept {
    return std::error_code(errnum, std::system_category());
}

std::string os_error_text(int errnum) {
    return std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string error_text(const std::error_code& ec) {
    // Both categories hold errno numbers here. The test keeps the value 1 of PtyClosed from being
    // described as errno 1.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
        return os_error_text(ec.value());
    }
    return ec.message();
}

}  // namespace zuq_sys
