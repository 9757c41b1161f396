/*
 * Turns a failed session operation into the status and text a client receives. The visitor has one
 * overload per alternative of the error's variant and no catch-all, so adding an alternative
 * without an overload stops the build.
 */
#include "ptyd/daemon/session/error.hpp"

#include "ptyd/sys/error.hpp"

namespace zuq_ptyd::session {
namespace {

struct ToMethodError {
    serve::MethodError operator()(const SessionError::NotFound&) const {
        return {"そのセッションはありません", 404};
    }
    serve::MethodError operator()(const SessionError::Invalid& e) const { return {e.text, 400}; }
    serve::MethodError operator()(const SessionError::Pty& e) const {
        return {"PTY を開けません: " + e.error.text(), 502};
    }
    serve::MethodError operator()(const SessionError::Io& e) const {
        return {"PTY: " + zuq_sys::error_text(e.error), 502};
    }
};

}  // namespace

serve::MethodError SessionError::to_method_error() const { return std::visit(ToMethodError{}, kind_); }

}  // namespace zuq_ptyd::session
