#pragma once

// Compact JSON output: no whitespace, object keys in byte order (the map's order), integers in
// decimal, strings as UTF-8 with only '"', '\\' and characters below U+0020 escaped (\b \t \n \f \r,
// the rest as \u00xx in lowercase hex).

#include <cstddef>
#include <string>
#include <string_view>

#include "ptyd/proto/messages.hpp"

namespace zuq_proto {

// Each appends to out and returns false when a string is not valid UTF-8 (out is then partly
// written).
bool write_json(std::string& out, const Value& value);
bool write_json_string(std::string& out, std::string_view s);

// Roughly the number of bytes write_json will produce, for reserving the buffer once.
std::size_t json_size_hint(const Value& value);

}  // namespace zuq_proto
