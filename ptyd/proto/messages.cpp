/*
 * Converts between Method values and wire names through one constant table indexed by the
 * enumerator's number; the reverse lookup and the text listing the accepted names walk the same
 * table.
 */
#include "ptyd/proto/messages.hpp"

#include <array>

namespace zuq_proto {
namespace {

constexpr std::array<std::string_view, METHOD_COUNT> kMethodNames = {
    "hello",         "tabs_list",       "project_list",   "project_import",   "worktree_list",
    "worktree_new",  "worktree_remove", "agent_list",     "agent_run",        "run",
    "pty_open",      "pty_place_input", "pty_resize",     "pty_close",        "pty_list",
    "open",          "update",          "config_effective", "cdp",            "cdp_stop",
    "shutdown",
};

// Inserting a method before Shutdown without raising METHOD_COUNT stops the build here. The order
// of the names is not checked, so a new name must go at its enumerator's position.
static_assert(static_cast<std::size_t>(Method::Shutdown) + 1 == METHOD_COUNT);

}  // namespace

std::string_view method_name(Method method) {
    return kMethodNames[static_cast<std::size_t>(method)];
}

std::optional<Method> method_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
        if (kMethodNames[i] == name) {
            return static_cast<Method>(i);
        }
    }
    return std::nullopt;
}

std::string_view method_names_expected() {
    // Built once, on the first call, and kept for the life of the program because the returned
    // view points into it.
    static const std::string text = [] {
        std::string s = "one of ";
        for (std::size_t i = 0; i < kMethodNames.size(); ++i) {
            if (i > 0) {
                s += ", ";
            }
            s += '`';
            s += kMethodNames[i];
            s += '`';
        }
        return s;
    }();
    return text;
}

}  // namespace zuq_proto
