#pragma once

// The PTY methods' parameter records, their results, and the two session events.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ptyd/proto/messages.hpp"

namespace zuq_proto {

// "s-" followed by 32 lowercase hex digits when the daemon makes it; any string on input.
using PtySessionId = std::string;

// Every params parser returns the record or the description of the first fault, worded as the
// JSON reader words it ("missing field `cols`", "invalid type: null, expected a string", ...).
// Handlers put it behind "引数が不正です: ". Params are read as an object (keys in sorted order;
// unknown keys skipped) or as an array of the fields in declared order.
template <class T>
using Parsed = std::expected<T, std::string>;

enum class PlaceInputError {
    LineBreak,         // "入力に改行を含められません"
    ControlCharacter,  // "入力に制御文字を含められません"
};
std::string_view to_string(PlaceInputError error);

// Text that may be placed at a terminal: no line break, no C0 or C1 control, no DEL.
class PlaceInput {
public:
    static std::expected<PlaceInput, PlaceInputError> make(std::string text);
    const std::string& text() const& { return text_; }
    std::string text() && { return std::move(text_); }

private:
    explicit PlaceInput(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

struct PtyOpen {
    std::string shell;
    std::string cwd;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    std::optional<std::string> owner;

    static Parsed<PtyOpen> parse(const Value& params);
};

struct PtyPlaceInput {
    PtySessionId session;
    PlaceInput text;

    static Parsed<PtyPlaceInput> parse(const Value& params);
};

struct PtyKeyInput {
    PtySessionId session;
    std::string data;

    static Parsed<PtyKeyInput> parse(const Value& params);
};

struct PtyReply {
    PtySessionId session;
    std::string reply;

    static Parsed<PtyReply> parse(const Value& params);
};

struct PtyResize {
    PtySessionId session;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;

    static Parsed<PtyResize> parse(const Value& params);
};

struct PtyClose {
    PtySessionId session;

    static Parsed<PtyClose> parse(const Value& params);
};

// The three forms of "pty_place_input", chosen by key presence alone: an object with "reply" is
// a reply, else an object with "data" is key data, else text (object or array form).
using PlaceInputForm = std::variant<PtyReply, PtyKeyInput, PtyPlaceInput>;
Parsed<PlaceInputForm> parse_place_input(const Value& params);

struct PtyInfo {
    PtySessionId session;
    std::uint32_t pid = 0;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    bool running = true;
    std::optional<std::string> owner;
    std::optional<std::string> start_cwd;

    Value to_json() const;
};

struct PtyList {
    std::vector<PtyInfo> sessions;

    Value to_json() const;  // {"sessions":[...]}
};

// The "pty_open" result: {"pid":…,"session":…}.
Value open_result(const PtySessionId& session, std::uint32_t pid);

namespace pty {

// "pty_output" with data {"data": text, "session": id}.
Event output_event(PtySessionId session, std::string text);

// "pty_exit" with data {"code": code, "session": id}.
Event exit_event(PtySessionId session, std::int32_t code);

}  // namespace pty
}  // namespace zuq_proto
