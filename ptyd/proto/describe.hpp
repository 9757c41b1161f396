#pragma once

// How the decoders name a value they did not expect, in their error texts:
// "null", "boolean `true`", "integer `70000`", "floating point `2.0`", "string \"2\"",
// "sequence", "map".

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ptyd/proto/messages.hpp"

namespace zuq_proto {

std::string describe(const Value& value);

// "invalid type: {found}, expected {wanted}"
std::string invalid_type(const Value& found, std::string_view wanted);

// "invalid value: {found}, expected {wanted}"
std::string invalid_value(const Value& found, std::string_view wanted);

// Reads an unsigned 16-bit number: an integer from 0 to 65535. Otherwise the error text.
std::expected<std::uint16_t, std::string> read_u16(const Value& value);

// Reads a string. Otherwise "invalid type: …, expected a string".
std::expected<std::string, std::string> read_string(const Value& value);

}  // namespace zuq_proto
