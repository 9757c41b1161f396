#pragma once

// Operating-system error values of the daemon's operating-system layer, and their display.
//
// Errors from system calls are std::error_code values in std::system_category (errno numbers).
// Errors that this layer makes itself carry their own text and live in sys_category(); each maps to
// the generic condition of its kind, so `ec == std::errc::not_connected` holds for PtyClosed.
//
// Display: an operating-system error reads "{message} (os error {number})", e.g.
// "No such file or directory (os error 2)"; an error of our own reads its own text alone.

#include <string>
#include <system_error>

namespace zuq_sys {

enum class SysErrc {
    PtyClosed = 1,  // "PTY は閉じています", kind not connected (ENOTCONN)
    WriteZero,      // "failed to write whole buffer", kind write zero (EIO)
    NoParentDirectory,  // "ソケットの親ディレクトリがありません", kind invalid input (EINVAL)
    NotASocket,  // "ソケット以外のファイルが同じ場所にあります", kind already exists (EEXIST)
    AddressTooLong,  // the socket path does not fit sun_path, kind invalid input (EINVAL)
    NulInPath,       // a NUL byte in a path, kind invalid input (EINVAL)
};

const std::error_category& sys_category() noexcept;
std::error_code make_error_code(SysErrc e) noexcept;

// errno (or the given number) as a std::error_code in std::system_category().
std::error_code last_os_error() noexcept;
std::error_code os_error(int errnum) noexcept;

// "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
// os_error_text for system/generic categories; the category's own message otherwise.
std::string error_text(const std::error_code& ec);

}  // namespace zuq_sys

template <>
struct std::is_error_code_enum<zuq_sys::SysErrc> : std::true_type {};
