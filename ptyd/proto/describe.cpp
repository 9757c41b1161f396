/*
 * Puts a JSON value into words for the decoders' error texts and reads the two scalar types they
 * need. describe is the base: invalid_type and invalid_value build a sentence around its words,
 * and read_u16 and read_string return such a sentence as their error. Strings and floats go
 * through quote and format_float on the way. Nothing is kept between calls.
 */
#include "ptyd/proto/describe.hpp"

#include <charconv>
#include <cstdio>

namespace zuq_proto {
namespace {

// A float the way the decoders print it: the shortest digits that read back to the same value,
// never in exponent form, always with a decimal point ("2.0", "0.5", "1e20" as
// "100000000000000000000.0").
std::string format_float(double v) {
    // Fixed notation gets long: the largest double has 309 digits before the point and the
    // smallest ones take more than 320 characters, so a much smaller buffer would make to_chars
    // fail.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string out(buf, ec == std::errc{} ? end : buf);
    // Whole numbers come out of to_chars without a point. 2.0 gives "2" and becomes "2.0", which
    // keeps it apart from an integer in the text.
    if (out.find('.') == std::string::npos) {
        out += ".0";
    }
    return out;
}

// A string quoted with its quotes, backslashes and control characters escaped.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        unsigned code = c;
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
            // U+0080..U+009F: C1 controls are not printable either.
            code = static_cast<unsigned char>(s[i + 1]);
            ++i;
        } else {
            switch (c) {
                case '\t': out += "\\t"; continue;
                case '\r': out += "\\r"; continue;
                case '\n': out += "\\n"; continue;
                case '\\': out += "\\\\"; continue;
                case '"': out += "\\\""; continue;
                case '\0': out += "\\0"; continue;
                default: break;
            }
            if (c >= 0x20 && c != 0x7F) {
                out += static_cast<char>(c);
                continue;
            }
        }
        char esc[16];
        std::snprintf(esc, sizeof esc, "\\u{%x}", code);
        out += esc;
    }
    out += '"';
    return out;
}

}  // namespace

std::string describe(const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: return "null";
        case Value::value_t::boolean:
            return value.get<bool>() ? "boolean `true`" : "boolean `false`";
        case Value::value_t::number_unsigned:
            return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        case Value::value_t::number_integer:
            return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Value::value_t::number_float:
            return "floating point `" + format_float(value.get<double>()) + "`";
        case Value::value_t::string: return "string " + quote(value.get_ref<const std::string&>());
        case Value::value_t::array: return "sequence";
        case Value::value_t::object: return "map";
        case Value::value_t::binary: return "byte array";
        case Value::value_t::discarded: break;
    }
    return "value";
}

std::string invalid_type(const Value& found, std::string_view wanted) {
    return "invalid type: " + describe(found) + ", expected " + std::string(wanted);
}

std::string invalid_value(const Value& found, std::string_view wanted) {
    return "invalid value: " + describe(found) + ", expected " + std::string(wanted);
}

std::expected<std::uint16_t, std::string> read_u16(const Value& value) {
    // Unsigned is tested first because is_number_integer also holds for unsigned values. Out of
    // range is an invalid value (70000, -1); a float, even 2.0, is an invalid type.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= 0xFFFF) {
            return static_cast<std::uint16_t>(v);
        }
        return std::unexpected(invalid_value(value, "u16"));
    }
    if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= 0 && v <= 0xFFFF) {
            return static_cast<std::uint16_t>(v);
        }
        return std::unexpected(invalid_value(value, "u16"));
    }
    return std::unexpected(invalid_type(value, "u16"));
}

std::expected<std::string, std::string> read_string(const Value& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return std::unexpected(invalid_type(value, "a string"));
}

}  // namespace zuq_proto
