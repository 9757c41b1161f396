#include "ptyd/proto/json_writer.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace zuq_proto {
namespace {

// What to do with each byte inside a string: 0 copy, 1 escape, 2 check a UTF-8 sequence.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 0x20; ++c) {
        t[c] = 1;
    }
    t['"'] = 1;
    t['\\'] = 1;
    for (int c = 0x80; c < 0x100; ++c) {
        t[c] = 2;
    }
    return t;
}();

void write_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\t': out += "\\t"; return;
        case '\n': out += "\\n"; return;
        case '\f': out += "\\f"; return;
        case '\r': out += "\\r"; return;
        default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, sizeof esc);
}

template <class Int>
void write_integer(std::string& out, Int v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

void write_float(std::string& out, double v) {
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string_view digits(buf, static_cast<std::size_t>(end - buf));
    out += digits;
    if (digits.find_first_of(".e") == std::string_view::npos) {
        out += ".0";
    }
}

// The bytes of `w` (eight bytes as loaded from memory) that need more than a copy: below 0x20,
// '"', '\\', or 0x80 and above (the start or middle of a UTF-8 sequence, to be checked), each
// marked by its high bit. Only the first marked byte is exact (a borrow may mark bytes after it),
// which is all the caller uses.
constexpr std::uint64_t care_mask(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101;
    constexpr std::uint64_t highs = 0x8080808080808080;
    const auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
    return (w & highs) | below_space | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'));
}

// Index of the first byte in memory order that `care_mask` marked (the mask is not 0). Little
// endian: the first byte is the lowest, and borrows run from it towards the later ones.
static_assert(std::endian::native == std::endian::little);
constexpr std::size_t first_marked(std::uint64_t mask) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
}

}  // namespace

bool write_json_string(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    out += '"';
    std::size_t run = 0;
    std::size_t i = 0;
    while (i < n) {
        // Terminal output is mostly plain ASCII: step over it eight bytes at a time, and from a
        // word that holds something else straight to the first such byte.
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            const std::uint64_t care = care_mask(w);
            if (care == 0) {
                i += 8;
                continue;
            }
            i += first_marked(care);
        }
        switch (kByteClass[p[i]]) {
            case 0: ++i; break;
            case 1:
                out.append(s.data() + run, i - run);
                write_escape(out, p[i]);
                run = ++i;
                break;
            default: {
                std::size_t len = zuq::base::utf8::sequence_length(p + i, n - i);
                if (len == 0) {
                    return false;
                }
                i += len;
                break;
            }
        }
    }
    out.append(s.data() + run, n - run);
    out += '"';
    return true;
}

bool write_json(std::string& out, const Value& value) {
    switch (value.type()) {
        case Value::value_t::null: out += "null"; return true;
        case Value::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
        case Value::value_t::number_unsigned:
            write_integer(out, value.get<std::uint64_t>());
            return true;
        case Value::value_t::number_integer:
            write_integer(out, value.get<std::int64_t>());
            return true;
        case Value::value_t::number_float: write_float(out, value.get<double>()); return true;
        case Value::value_t::string:
            return write_json_string(out, value.get_ref<const std::string&>());
        case Value::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_ref<const Value::array_t&>()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                if (!write_json(out, element)) {
                    return false;
                }
            }
            out += ']';
            return true;
        }
        case Value::value_t::object: {
            out += '{';
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
                if (!first) {
                    out += ',';
                }
                first = false;
                if (!write_json_string(out, key)) {
                    return false;
                }
                out += ':';
                if (!write_json(out, member)) {
                    return false;
                }
            }
            out += '}';
            return true;
        }
        case Value::value_t::binary:
        case Value::value_t::discarded: break;
    }
    return false;
}

std::size_t json_size_hint(const Value& value) {
    switch (value.type()) {
        case Value::value_t::string: return value.get_ref<const std::string&>().size() + 2;
        case Value::value_t::array: {
            std::size_t n = 2;
            for (const auto& element : value.get_ref<const Value::array_t&>()) {
                n += json_size_hint(element) + 1;
            }
            return n;
        }
        case Value::value_t::object: {
            std::size_t n = 2;
            for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
                n += key.size() + 4 + json_size_hint(member);
            }
            return n;
        }
        default: return 24;
    }
}

}  // namespace zuq_proto
