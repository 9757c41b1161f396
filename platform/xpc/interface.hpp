#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zuq::xpc {

// One value that crosses a connection: nil, a string, or an array of strings.
using Value = std::variant<std::monostate, std::string, std::vector<std::string>>;

// What an argument or reply value may hold.
enum class Kind : std::uint8_t {
    string,           // a string, never nil
    optional_string,  // a string or nil
    string_array,     // an array of strings, never nil
};

bool matches(Kind kind, const Value& value);

// One method of an interface: its selector, the kinds of its arguments and of its reply's values.
struct Method {
    std::string selector;
    std::vector<Kind> arguments;
    std::vector<Kind> reply;
};

// A named set of methods, the contract one side exports and the other calls. Every method has a
// reply, which the exporting side must send exactly once per call.
struct Interface {
    std::string name;
    std::vector<Method> methods;

    const Method* find(std::string_view selector) const;
    // True when `selector` is a method of this interface and `arguments` fit its argument kinds.
    bool accepts(std::string_view selector, const std::vector<Value>& arguments) const;
};

}  // namespace zuq::xpc
