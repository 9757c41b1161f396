/*
 * Checks calls against an interface: the selector must name a method, and the arguments must agree
 * with it in number and, position by position, in kind.
 */
#include "platform/xpc/interface.hpp"

namespace zuq::xpc {

bool matches(Kind kind, const Value& value) {
    switch (kind) {
        case Kind::string:
            return std::holds_alternative<std::string>(value);
        case Kind::optional_string:
            return std::holds_alternative<std::string>(value) ||
                   std::holds_alternative<std::monostate>(value);
        case Kind::string_array:
            return std::holds_alternative<std::vector<std::string>>(value);
    }
    // Reached only by a Kind outside the enumeration, which fits no value.
    return false;
}

// Returns the first match, or null. The pointer leads into methods, so changing that vector can
// invalidate it.
const Method* Interface::find(std::string_view selector) const {
    for (const Method& m : methods) {
        if (m.selector == selector) {
            return &m;
        }
    }
    return nullptr;
}

bool Interface::accepts(std::string_view selector, const std::vector<Value>& arguments) const {
    const Method* m = find(selector);
    if (m == nullptr || m->arguments.size() != arguments.size()) {
        return false;
    }
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (!matches(m->arguments[i], arguments[i])) {
            return false;
        }
    }
    return true;
}

}  // namespace zuq::xpc
