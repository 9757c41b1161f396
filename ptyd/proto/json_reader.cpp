/*
 * Recursive-descent parsing over one buffer: value() looks at the next byte and hands over to the
 * matching routine, and arrays and objects call back into it for what they hold. The routines
 * share one cursor, pos_, which only moves forward, and one depth budget. A fault is recorded with
 * its position and travels up as false through each caller, so the first false ends the parse and
 * the reader cannot be reused. Bytes after a parsed value stay unread, so whoever needs the input
 * to end there has to check at_end().
 */
#include "ptyd/proto/json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstdint>

#include "base/utf8.hpp"

namespace zuq_proto {

void JsonReader::skip_whitespace() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            return;
        }
        ++pos_;
    }
}

// A second call changes neither text nor position, so the original cause survives while the
// failure unwinds. The constant false lets a parse step record and return in one statement.
bool JsonReader::fail(std::string description) {
    if (!failed_) {
        failed_ = true;
        fault_ = std::move(description);
        fault_pos_ = pos_;
    }
    return false;
}

// Steps over the offending byte so that the column counts it: in `[1,]` the closing bracket is at
// offset 3 and the fault reads column 4. At the end of input there is nothing to step over.
bool JsonReader::fail_at_next(std::string description) {
    if (pos_ < text_.size()) {
        ++pos_;
    }
    return fail(std::move(description));
}

// Rescans the text up to the fault, so parsing itself keeps no line count. Columns count bytes,
// not characters, and a fault placed right after a newline gives column 0.
std::string JsonReader::fault_text() const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < fault_pos_; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fault_ + " at line " + std::to_string(line) + " column " +
           std::to_string(fault_pos_ - line_start);
}

// The budget starts at 128 and is tested after the decrement, so the 127th nested level passes and
// the 128th fails. Each successful call must be matched by leave() once the closing bracket is
// read.
bool JsonReader::enter() {
    if (--remaining_depth_ == 0) {
        ++remaining_depth_;
        return fail_at_next("recursion limit exceeded");
    }
    return true;
}

// When this returns false, `out` may hold a partly filled array or object and must not be used.
bool JsonReader::value(Value& out) {
    skip_whitespace();
    switch (peek()) {
        case -1: return fail("EOF while parsing a value");
        case '"': {
            std::string s;
            if (!string(s)) {
                return false;
            }
            out = std::move(s);
            return true;
        }
        case '{': return object_value(out);
        case '[': return array(out);
        case 't': return literal("true", true, out);
        case 'f': return literal("false", false, out);
        case 'n': return literal("null", nullptr, out);
        // Also takes bytes that cannot start a value; number() reports those as "expected value".
        default: return number(out);
    }
}

// Compares byte by byte so that a fault lands on the first wrong byte: `trux` fails at column 4.
// Text directly after the word, as in `truex`, is left for the caller to reject.
bool JsonReader::literal(std::string_view word, Value v, Value& out) {
    for (char expected : word) {
        if (at_end()) {
            return fail("EOF while parsing a value");
        }
        if (text_[pos_] != expected) {
            return fail_at_next("expected ident");
        }
        ++pos_;
    }
    out = std::move(v);
    return true;
}

// Checks the JSON grammar by hand before converting, because from_chars is laxer: it would take
// `01` or `inf`. A fraction or exponent makes the value a float even if it is whole, so `1e2`
// reads as 100.0.
bool JsonReader::number(Value& out) {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) {
        ++pos_;
    }
    auto digit = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
    if (!digit()) {
        if (at_end()) {
            return fail("EOF while parsing a value");
        }
        return fail_at_next(negative ? "invalid number" : "expected value");
    }
    // A leading zero must stand alone before any fraction or exponent: `0.5` passes, `01` does
    // not.
    if (text_[pos_] == '0') {
        ++pos_;
        if (digit()) {
            return fail_at_next("invalid number");
        }
    } else {
        while (digit()) {
            ++pos_;
        }
    }
    bool integral = true;
    if (peek() == '.') {
        integral = false;
        ++pos_;
        if (!digit()) {
            return at_end() ? fail("EOF while parsing a value") : fail_at_next("invalid number");
        }
        while (digit()) {
            ++pos_;
        }
    }
    if (peek() == 'e' || peek() == 'E') {
        integral = false;
        ++pos_;
        if (peek() == '+' || peek() == '-') {
            ++pos_;
        }
        if (!digit()) {
            return at_end() ? fail("EOF while parsing a value") : fail_at_next("invalid number");
        }
        while (digit()) {
            ++pos_;
        }
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // 18446744073709551615 still fits the unsigned type; one more fails the conversion and falls
    // through to the float path below. Negative integers do the same below -9223372036854775808.
    if (integral) {
        // Integers that fit 64 bits stay integers; larger ones are read as floats.
        if (negative) {
            std::int64_t v = 0;
            if (std::from_chars(first, last, v).ec == std::errc{}) {
                out = v;
                return true;
            }
        } else {
            std::uint64_t v = 0;
            if (std::from_chars(first, last, v).ec == std::errc{}) {
                out = v;
                return true;
            }
        }
    }
    double d = 0;
    auto [ptr, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
        // from_chars reports underflow and overflow alike; only overflow is a fault, a value too
        // small to represent reads as zero (or the nearest subnormal).
        double v = std::strtod(std::string(first, last).c_str(), nullptr);
        // `1e400` comes back as infinity and is refused, while `1e-400` comes back as 0 and is
        // kept.
        if (std::isinf(v)) {
            return fail("number out of range");
        }
        out = v;
        return true;
    }
    if (ec != std::errc{} || ptr != last) {
        return fail("invalid number");
    }
    out = d;
    return true;
}

bool JsonReader::hex4(unsigned& out) {
    out = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) {
            return fail("EOF while parsing a string");
        }
        char c = text_[pos_];
        unsigned v;
        if (c >= '0' && c <= '9') {
            v = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            v = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            v = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return fail_at_next("invalid escape");
        }
        ++pos_;
        out = out * 16 + v;
    }
    return true;
}

bool JsonReader::string(std::string& out) {
    // object() passes the same key string again after moving from it, so its content has to be
    // reset here.
    out.clear();
    ++pos_;  // '"'
    const auto* data = reinterpret_cast<const unsigned char*>(text_.data());
    const std::size_t size = text_.size();
    for (;;) {
        // Copy the longest run of plain characters at once.
        std::size_t run = pos_;
        while (run < size) {
            unsigned char c = data[run];
            if (c == '"' || c == '\\' || c < 0x20) {
                break;
            }
            if (c < 0x80) {
                ++run;
                continue;
            }
            // A zero length stops the run at the bad byte, which the c >= 0x80 test further down
            // then reports.
            std::size_t len = zuq::base::utf8::sequence_length(data + run, size - run);
            if (len == 0) {
                break;
            }
            run += len;
        }
        out.append(text_.data() + pos_, run - pos_);
        pos_ = run;
        if (pos_ == size) {
            return fail("EOF while parsing a string");
        }
        unsigned char c = data[pos_];
        if (c == '"') {
            ++pos_;
            return true;
        }
        if (c < 0x20) {
            return fail_at_next("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c >= 0x80) {
            return fail_at_next("invalid unicode code point");
        }
        // A backslash escape.
        ++pos_;
        if (at_end()) {
            return fail("EOF while parsing a string");
        }
        // The escape letter is consumed here, which is why the default case uses fail() and not
        // fail_at_next().
        char e = text_[pos_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned cp;
                if (!hex4(cp)) {
                    return false;
                }
                // A low surrogate means something only after a high one, so meeting it first is a
                // fault.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail("lone trailing surrogate in hex escape");
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= size || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        return pos_ >= size ? fail("EOF while parsing a string")
                                            : fail("lone leading surrogate in hex escape");
                    }
                    pos_ += 2;
                    unsigned low;
                    if (!hex4(low)) {
                        return false;
                    }
                    if (low < 0xDC00 || low > 0xDFFF) {
                        return fail("lone leading surrogate in hex escape");
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                zuq::base::utf8::append(out, cp);
                break;
            }
            default: return fail("invalid escape");
        }
    }
}

bool JsonReader::array(Value& out) {
    if (!enter()) {
        return false;
    }
    ++pos_;  // '['
    out = Value::array();
    // Refers into `out`, so `out` must not be reassigned while the loop runs; each element is
    // parsed into its own local and then moved in.
    auto& elements = out.get_ref<Value::array_t&>();
    skip_whitespace();
    if (peek() == ']') {
        ++pos_;
        leave();
        return true;
    }
    for (;;) {
        skip_whitespace();
        // The empty array has already returned, so a bracket here can only follow a comma.
        if (peek() == ']') {
            return fail_at_next("trailing comma");
        }
        Value element;
        if (!value(element)) {
            return false;
        }
        elements.push_back(std::move(element));
        skip_whitespace();
        int c = peek();
        if (c == ',') {
            ++pos_;
            continue;
        }
        if (c == ']') {
            ++pos_;
            leave();
            return true;
        }
        return c == -1 ? fail("EOF while parsing a list") : fail_at_next("expected `,` or `]`");
    }
}

bool JsonReader::object_value(Value& out) {
    out = Value::object();
    auto& map = out.get_ref<Value::object_t&>();
    return object([&](std::string key) {
        Value v;
        if (!value(v)) {
            return false;
        }
        // The last repeat wins: `{"a":1,"a":2}` becomes `{"a":2}`.
        map.insert_or_assign(std::move(key), std::move(v));
        return true;
    });
}

// Only this outermost object keeps its repeats; objects nested in its values go through value()
// and collapse theirs.
bool JsonReader::members(Members& out) {
    out.clear();
    return object([&](std::string key) {
        Value v;
        if (!value(v)) {
            return false;
        }
        out.emplace_back(std::move(key), std::move(v));
        return true;
    });
}

}  // namespace zuq_proto
