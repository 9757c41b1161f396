/*
 * Pins the exact code and text that session failures and rejected parameters turn into as a
 * serve::MethodError. A table of SessionError values drives one parameterized test through
 * to_method_error(), and a separate test calls serve::bad_params() directly. Both compare whole
 * strings, so any rewording of a message must be matched here.
 */
#include "ptyd/daemon/session/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "ptyd/daemon/serve/error.hpp"
#include "ptyd/sys/error.hpp"

namespace zuq_ptyd {
namespace {

using session::SessionError;

// One table row; name becomes the test suffix, so it must be unique and use only letters, digits
// and underscores.
struct ConversionCase {
    const char* name;
    SessionError error;
    std::uint16_t code;
    std::string message;
    // GoogleTest finds this by argument-dependent lookup and prints the name instead of a raw byte
    // dump.
    friend void PrintTo(const ConversionCase& c, std::ostream* os) { *os << c.name; }
};

class SessionErrorConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(SessionErrorConversion, reaches_the_client_with_its_code_and_text) {
    const auto& c = GetParam();
    // MethodError takes the message first, the reverse of the row's order.
    EXPECT_EQ(c.error.to_method_error(), (serve::MethodError{c.message, c.code}));
}

// The os error rows expect Linux numbering and English system text: EAGAIN gives 11, EIO gives 5.
INSTANTIATE_TEST_SUITE_P(
    Variants, SessionErrorConversion,
    ::testing::Values(
        ConversionCase{"not_found", SessionError::NotFound{}, 404, "そのセッションはありません"},
        ConversionCase{"invalid_text_unchanged",
                       SessionError::Invalid{"作業ディレクトリがありません: /no/such"}, 400,
                       "作業ディレクトリがありません: /no/such"},
        ConversionCase{"pty_nul", SessionError::Pty{zuq_sys::pty::PtyError::nul("cwd")}, 502,
                       "PTY を開けません: cwd に NUL が含まれています"},
        ConversionCase{"pty_fork", SessionError::Pty{zuq_sys::pty::PtyError::fork(zuq_sys::os_error(EAGAIN))},
                       502, "PTY を開けません: fork: Resource temporarily unavailable (os error 11)"},
        ConversionCase{"io_os_error", SessionError::Io{zuq_sys::os_error(EIO)}, 502,
                       "PTY: Input/output error (os error 5)"},
        ConversionCase{"io_write_zero", SessionError::Io{zuq_sys::SysErrc::WriteZero}, 502,
                       "PTY: failed to write whole buffer"},
        ConversionCase{"io_closed", SessionError::Io{zuq_sys::SysErrc::PtyClosed}, 502,
                       "PTY: PTY は閉じています"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BadParams, prefixes_the_readers_text) {
    EXPECT_EQ(serve::bad_params("invalid type: integer `3`, expected a string"),
              (serve::MethodError{"引数が不正です: invalid type: integer `3`, expected a string", 400}));
    // Compares the message alone; the 400 is checked above.
    EXPECT_EQ(serve::bad_params("入力に改行を含められません").message,
              "引数が不正です: 入力に改行を含められません");
}

}  // namespace
}  // namespace zuq_ptyd
