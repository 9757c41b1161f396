#pragma once

// SessionError: the failure of a session operation, and its conversion into the MethodError the
// client receives:
//   NotFound -> 404 "そのセッションはありません"
//   Invalid  -> 400 with the refusal's text unchanged
//   Pty      -> 502 "PTY を開けません: " + the PtyError text
//   Io       -> 502 "PTY: " + the error's text ("{message} (os error {n})", or our own text)

#include <string>
#include <system_error>
#include <type_traits>
#include <variant>

#include "ptyd/daemon/serve/error.hpp"
#include "ptyd/sys/pty.hpp"

namespace zuq_ptyd::session {

class SessionError {
public:
    struct NotFound {};
    struct Invalid {
        std::string text;
    };
    struct Pty {
        zuq_sys::pty::PtyError error;
    };
    struct Io {
        std::error_code error;
    };
    using Kind = std::variant<NotFound, Invalid, Pty, Io>;

    template <class Variant>
        requires std::is_constructible_v<Kind, Variant>
    SessionError(Variant variant) : kind_(std::move(variant)) {}

    const Kind& kind() const { return kind_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(kind_);
    }

    serve::MethodError to_method_error() const;

private:
    Kind kind_;
};

}  // namespace zuq_ptyd::session
