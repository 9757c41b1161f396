/*
 * Reads the params of the PTY methods into typed records and builds the JSON of their results and
 * events. A parse function describes its record as a list of Field entries whose readers write
 * straight into local variables; read_record walks the params against that list and stops at the
 * first fault. The record is handed out when no fault came back, so callers do not see a
 * half-filled one. The builders at the end go the other way, from plain values to Value objects.
 */
#include "ptyd/proto/pty.hpp"

#include <functional>
#include <initializer_list>

#include "ptyd/proto/describe.hpp"

namespace zuq_proto {

std::string_view to_string(PlaceInputError error) {
    switch (error) {
        case PlaceInputError::LineBreak: return "入力に改行を含められません";
        case PlaceInputError::ControlCharacter: return "入力に制御文字を含められません";
    }
    return "";
}

// An empty text passes, and a tab is refused like the other control characters. The constructor
// from a string is private, so code holding a PlaceInput can rely on these checks having been
// made.
std::expected<PlaceInput, PlaceInputError> PlaceInput::make(std::string text) {
    // Line breaks are looked for in the whole text first, so a text holding both a line break and
    // another control character is always refused for the line break.
    if (text.find_first_of("\n\r") != std::string::npos) {
        return std::unexpected(PlaceInputError::LineBreak);
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // In UTF-8 the C1 controls U+0080 to U+009F are the byte 0xC2 followed by 0x80 to 0x9F.
        // Looking at the pair matters: C2 85 is refused, while C2 A0 and the 0x81 inside E3 81 82
        // belong to ordinary characters and pass.
        bool c1 = c == 0xC2 && i + 1 < text.size() &&
                  static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                  static_cast<unsigned char>(text[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7F || c1) {
            return std::unexpected(PlaceInputError::ControlCharacter);
        }
    }
    return PlaceInput(std::move(text));
}

namespace {

using Fault = std::optional<std::string>;

// One field of a parameter record: its key, whether it may be left out, and how to read it.
struct Field {
    std::string_view name;
    bool optional;
    // Stores the value through a reference and returns none, or returns the fault's text. The
    // referenced variable must outlive the Field.
    std::function<Fault(const Value&)> read;
};

// The record's texts in error messages: "struct PtyOpen" and "struct PtyOpen with 5 elements".
struct RecordNames {
    std::string_view name;
    // Used when an array is too short; name is used when the params are neither object nor array.
    std::string_view elements;
};

// Returns none on success. On a fault the targets of fields read earlier have already been
// written, so the caller must discard them.
Fault read_record(const Value& params, RecordNames names, std::initializer_list<Field> fields) {
    if (params.is_object()) {
        // The map's order is the keys' byte order; unknown keys are skipped.
        for (const auto& [key, v] : params.get_ref<const Value::object_t&>()) {
            // Faults come in key order, not declared order: for PtyResize with a bad session and a
            // bad cols, cols is reported.
            for (const auto& f : fields) {
                if (f.name == key) {
                    if (auto fault = f.read(v)) {
                        return fault;
                    }
                }
            }
        }
        // Absent fields are looked for after the present values have been read, so a PtyResize of
        // {"cols":null} reports the type of cols and not the missing session. Among several absent
        // fields the first declared one is named.
        for (const auto& f : fields) {
            if (!f.optional && !params.contains(f.name)) {
                return "missing field `" + std::string(f.name) + "`";
            }
        }
        return std::nullopt;
    }
    if (params.is_array()) {
        const auto& elements = params.get_ref<const Value::array_t&>();
        std::size_t i = 0;
        for (const auto& f : fields) {
            // The array ran out before the fields did. For PtyOpen, four elements leave owner
            // unset, while three stop at rows with "invalid length 3, expected struct PtyOpen with
            // 5 elements". The break skips whatever follows, so optional fields must be declared
            // last.
            if (i == elements.size()) {
                if (f.optional) {
                    break;
                }
                return "invalid length " + std::to_string(elements.size()) + ", expected " +
                       std::string(names.elements);
            }
            if (auto fault = f.read(elements[i++])) {
                return fault;
            }
        }
        // Checked after the elements were read, so a bad value among them is reported before the
        // excess length. PtyClose given two strings ends here with length 2.
        if (elements.size() > fields.size()) {
            return "invalid length " + std::to_string(elements.size()) +
                   ", expected fewer elements in array";
        }
        return std::nullopt;
    }
    // Params left out of a request are null and end here, not as a missing field.
    return invalid_type(params, names.name);
}

// The target is assigned after the value has been read as a string; a refused value leaves it
// unchanged.
Field string_field(std::string_view name, std::string& into) {
    return {name, false, [&into](const Value& v) -> Fault {
                auto s = read_string(v);
                if (!s) {
                    return s.error();
                }
                into = std::move(*s);
                return std::nullopt;
            }};
}

Field u16_field(std::string_view name, std::uint16_t& into) {
    return {name, false, [&into](const Value& v) -> Fault {
                auto n = read_u16(v);
                if (!n) {
                    return n.error();
                }
                into = *n;
                return std::nullopt;
            }};
}

// A null owner and an absent owner give the same empty optional; other values must be strings.
Field owner_field(std::optional<std::string>& into) {
    return {"owner", true, [&into](const Value& v) -> Fault {
                if (v.is_null()) {
                    into.reset();
                    return std::nullopt;
                }
                auto s = read_string(v);
                if (!s) {
                    return s.error();
                }
                into = std::move(*s);
                return std::nullopt;
            }};
}

// Callers pass the record with std::move, which makes T the plain record type. An lvalue would
// deduce a reference type, which std::expected cannot hold.
template <class T>
Parsed<T> done(Fault fault, T&& record) {
    if (fault) {
        return std::unexpected(std::move(*fault));
    }
    return std::move(record);
}

}  // namespace

Parsed<PtyOpen> PtyOpen::parse(const Value& params) {
    PtyOpen r;
    // The field readers hold references into r, so r may be moved only after read_record has
    // returned.
    auto fault = read_record(params, {"struct PtyOpen", "struct PtyOpen with 5 elements"},
                             {string_field("shell", r.shell), string_field("cwd", r.cwd),
                              u16_field("cols", r.cols), u16_field("rows", r.rows),
                              owner_field(r.owner)});
    return done(std::move(fault), std::move(r));
}

Parsed<PtyPlaceInput> PtyPlaceInput::parse(const Value& params) {
    PtySessionId session;
    // Optional because PlaceInput has no default constructor; it stays empty until the text has
    // passed its checks.
    std::optional<PlaceInput> text;
    Field text_field{"text", false, [&text](const Value& v) -> Fault {
                         auto s = read_string(v);
                         if (!s) {
                             return s.error();
                         }
                         // The content is checked inside the field's reader, so its refusal takes
                         // its turn among the other faults: "session" sorts before "text", and a
                         // bad session is reported first.
                         auto input = PlaceInput::make(std::move(*s));
                         if (!input) {
                             return std::string(to_string(input.error()));
                         }
                         text = std::move(*input);
                         return std::nullopt;
                     }};
    auto fault = read_record(params,
                             {"struct PtyPlaceInput", "struct PtyPlaceInput with 2 elements"},
                             {string_field("session", session), text_field});
    if (fault) {
        return std::unexpected(std::move(*fault));
    }
    // The text field is required, so the absence of a fault means text holds a value and can be
    // dereferenced.
    return PtyPlaceInput{std::move(session), std::move(*text)};
}

// Unlike PtyPlaceInput, data may be any string, line breaks and control characters included; the
// same holds for the reply in PtyReply.
Parsed<PtyKeyInput> PtyKeyInput::parse(const Value& params) {
    PtyKeyInput r;
    auto fault = read_record(params, {"struct PtyKeyInput", "struct PtyKeyInput with 2 elements"},
                             {string_field("session", r.session), string_field("data", r.data)});
    return done(std::move(fault), std::move(r));
}

Parsed<PtyReply> PtyReply::parse(const Value& params) {
    PtyReply r;
    auto fault = read_record(params, {"struct PtyReply", "struct PtyReply with 2 elements"},
                             {string_field("session", r.session), string_field("reply", r.reply)});
    return done(std::move(fault), std::move(r));
}

Parsed<PtyResize> PtyResize::parse(const Value& params) {
    PtyResize r;
    auto fault = read_record(params, {"struct PtyResize", "struct PtyResize with 3 elements"},
                             {string_field("session", r.session), u16_field("cols", r.cols),
                              u16_field("rows", r.rows)});
    return done(std::move(fault), std::move(r));
}

Parsed<PtyClose> PtyClose::parse(const Value& params) {
    PtyClose r;
    auto fault = read_record(params, {"struct PtyClose", "struct PtyClose with 1 element"},
                             {string_field("session", r.session)});
    return done(std::move(fault), std::move(r));
}

Parsed<PlaceInputForm> parse_place_input(const Value& params) {
    // Lifts the three differently typed results into the one variant type, passing a fault's text
    // through unchanged.
    auto wrap = [](auto parsed) -> Parsed<PlaceInputForm> {
        if (!parsed) {
            return std::unexpected(std::move(parsed.error()));
        }
        return PlaceInputForm(std::move(*parsed));
    };
    // Presence decides even when the value is unusable: {"reply":null,"data":"x"} fails as a reply
    // and is not retried as key data.
    if (params.is_object() && params.contains("reply")) {
        return wrap(PtyReply::parse(params));
    }
    if (params.is_object() && params.contains("data")) {
        return wrap(PtyKeyInput::parse(params));
    }
    return wrap(PtyPlaceInput::parse(params));
}

namespace {

// Writes an absent text as null, so the key stays in the object.
Value optional_text(const std::optional<std::string>& text) {
    return text ? Value(*text) : Value(nullptr);
}

}  // namespace

Value PtyInfo::to_json() const {
    return Value::object({{"session", session},
                          {"pid", pid},
                          {"cols", cols},
                          {"rows", rows},
                          {"running", running},
                          {"owner", optional_text(owner)},
                          {"start_cwd", optional_text(start_cwd)}});
}

Value PtyList::to_json() const {
    Value list = Value::array();
    for (const auto& info : sessions) {
        list.push_back(info.to_json());
    }
    return Value::object({{"sessions", std::move(list)}});
}

Value open_result(const PtySessionId& session, std::uint32_t pid) {
    return Value::object({{"pid", pid}, {"session", session}});
}

namespace pty {

// Text and id are moved into the object's map, not copied. write_json refuses strings that are not
// valid UTF-8, so the text must be valid for the event to be written with it.
Event output_event(PtySessionId session, std::string text) {
    Value data = Value::object();
    auto& members = data.get_ref<Value::object_t&>();
    members.emplace("data", std::move(text));
    members.emplace("session", std::move(session));
    return Event{"pty_output", std::move(data)};
}

Event exit_event(PtySessionId session, std::int32_t code) {
    Value data = Value::object();
    auto& members = data.get_ref<Value::object_t&>();
    members.emplace("code", code);
    members.emplace("session", std::move(session));
    return Event{"pty_exit", std::move(data)};
}

}  // namespace pty
}  // namespace zuq_proto
