#pragma once

// A strict RFC 8259 reader over one buffer, for the frame decoder. It builds generic values
// (objects collapse repeated keys to the last value) and, where the decoder asks for it, an
// object's members in arrival order with repeats kept. Faults carry the reading position so that
// the decoder can say "{} at line {} column {}". Nesting deeper than 127 arrays and objects is a
// fault; the reader never recurses further than that.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ptyd/proto/messages.hpp"

namespace zuq_proto {

using Members = std::vector<std::pair<std::string, Value>>;

class JsonReader {
public:
    explicit JsonReader(std::string_view text) : text_(text) {}

    // Every parse function returns false after recording the first fault.
    bool value(Value& out);
    bool string(std::string& out);  // at a '"'

    // Reads "{" ... "}" calling on_member(key) after each key and its ':' have been read; the
    // callback reads the member's value itself (with value() or members()) and returns false on
    // a fault it recorded.
    template <class OnMember>
    bool object(OnMember&& on_member);

    // An object whose members are kept in order with repeated keys.
    bool members(Members& out);

    void skip_whitespace();
    bool at_end() const { return pos_ == text_.size(); }
    int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }
    std::size_t position() const { return pos_; }

    // Records a fault at the current position (or just past the byte being looked at).
    bool fail(std::string description);
    bool fail_at_next(std::string description);

    bool failed() const { return failed_; }
    // "{description} at line {} column {}".
    std::string fault_text() const;

private:
    bool enter();
    void leave() { ++remaining_depth_; }
    bool number(Value& out);
    bool literal(std::string_view word, Value v, Value& out);
    bool array(Value& out);
    bool object_value(Value& out);
    bool hex4(unsigned& out);

    std::string_view text_;
    std::size_t pos_ = 0;
    int remaining_depth_ = 128;
    bool failed_ = false;
    std::string fault_;
    std::size_t fault_pos_ = 0;
};

template <class OnMember>
bool JsonReader::object(OnMember&& on_member) {
    if (!enter()) {
        return false;
    }
    ++pos_;  // '{'
    skip_whitespace();
    if (peek() == '}') {
        ++pos_;
        leave();
        return true;
    }
    std::string key;
    for (;;) {
        skip_whitespace();
        int c = peek();
        if (c == -1) {
            return fail("EOF while parsing an object");
        }
        if (c != '"') {
            return fail_at_next(c == '}' ? "trailing comma" : "key must be a string");
        }
        if (!string(key)) {
            return false;
        }
        skip_whitespace();
        if (peek() == -1) {
            return fail("EOF while parsing an object");
        }
        if (peek() != ':') {
            return fail_at_next("expected `:`");
        }
        ++pos_;
        skip_whitespace();
        if (!on_member(std::move(key))) {
            return false;
        }
        skip_whitespace();
        c = peek();
        if (c == ',') {
            ++pos_;
            continue;
        }
        if (c == '}') {
            ++pos_;
            leave();
            return true;
        }
        return c == -1 ? fail("EOF while parsing an object") : fail_at_next("expected `,` or `}`");
    }
}

}  // namespace zuq_proto
