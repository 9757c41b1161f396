/*
 * Converts between a Frame and its bytes on the wire: a four-byte big-endian length, then one JSON
 * object. decode checks the length, then read_envelope walks the object, reading the version at
 * once and collecting the other members until read_message knows the kind and hands them to the
 * reader for it. Members with unknown names are skipped, while a repeated known one is refused.
 * encode_into works the other way, writing the body behind an empty prefix and filling in the
 * length last. Failures of either direction come back as a FrameError.
 */
#include "ptyd/proto/frame.hpp"

#include <charconv>
#include <optional>
#include <vector>

#include "ptyd/proto/describe.hpp"
#include "ptyd/proto/json_reader.hpp"
#include "ptyd/proto/json_writer.hpp"

namespace zuq_proto {

std::string FrameError::to_string() const {
    struct Display {
        std::string operator()(const TooLarge& e) const {
            return "frame is too large: " + std::to_string(e.size);
        }
        std::string operator()(const LengthMismatch& e) const {
            return "frame length mismatch: declared " + std::to_string(e.declared) + ", actual " +
                   std::to_string(e.actual);
        }
        std::string operator()(const Json& e) const { return "invalid frame JSON: " + e.text; }
        std::string operator()(const Version& e) const { return e.text; }
    };
    return std::visit(Display{}, kind_);
}

namespace {

// ---- decoding ----

// One member of the envelope besides "version". The "error" member, when it is an object, is
// kept as ordered members so that a repeated key inside it can be refused.
struct Member {
    // With has_fields set, the content is in `fields` and `value` stays null, so a reader must
    // look at has_fields before it takes a null value for an absent error.
    std::string key;
    Value value;
    Members fields;
    bool has_fields = false;
};

using Fault = std::optional<std::string>;

// Empty means success and a string is the error text, so a true test of a Fault is the failure
// branch.
std::string duplicate(std::string_view key) {
    return "duplicate field `" + std::string(key) + "`";
}

std::string missing(std::string_view key) {
    return "missing field `" + std::string(key) + "`";
}

std::string unknown_variant(const std::string& got, std::string_view expected) {
    return "unknown variant `" + got + "`, expected " + std::string(expected);
}

std::string invalid_length(std::size_t got, std::string_view expected) {
    return "invalid length " + std::to_string(got) + ", expected " + std::string(expected);
}

// The slot doubles as the record that the key was seen. Repetition is checked before the type, so
// a second "id" that is a number is reported as a duplicate, not as an invalid type.
Fault read_string_field(const Value& v, std::string_view key, std::optional<std::string>& slot) {
    if (slot) {
        return duplicate(key);
    }
    if (!v.is_string()) {
        return invalid_type(v, "a string");
    }
    slot = v.get<std::string>();
    return std::nullopt;
}

Fault read_u16_field(const Value& v, std::string_view key, std::optional<std::uint16_t>& slot) {
    if (slot) {
        return duplicate(key);
    }
    auto n = read_u16(v);
    if (!n) {
        return n.error();
    }
    slot = *n;
    return std::nullopt;
}

// The first fault in member order wins, and absent fields are looked for only after the whole
// list. {"message":1} therefore reports the invalid type of message, not the missing code.
std::expected<ErrorBody, std::string> error_body_from_members(const Members& members) {
    std::optional<std::uint16_t> code;
    std::optional<std::string> message;
    for (const auto& [key, v] : members) {
        Fault fault;
        if (key == "code") {
            fault = read_u16_field(v, key, code);
        } else if (key == "message") {
            fault = read_string_field(v, key, message);
        }
        if (fault) {
            return std::unexpected(*fault);
        }
    }
    if (!code) {
        return std::unexpected(missing("code"));
    }
    if (!message) {
        return std::unexpected(missing("message"));
    }
    return ErrorBody{*code, std::move(*message)};
}

// The positional form of an error body, [code, message]. Elements are checked from left to right
// and the length only where it matters: [70000] fails on the u16 range, [1] with "invalid length
// 1", and [1,"x",3] with "invalid length 3, expected fewer elements in array".
std::expected<ErrorBody, std::string> error_body_from_array(const Value::array_t& elements) {
    ErrorBody body;
    if (elements.empty()) {
        return std::unexpected(invalid_length(0, "struct ErrorBody with 2 elements"));
    }
    auto code = read_u16(elements[0]);
    if (!code) {
        return std::unexpected(code.error());
    }
    body.code = *code;
    if (elements.size() < 2) {
        return std::unexpected(invalid_length(1, "struct ErrorBody with 2 elements"));
    }
    if (!elements[1].is_string()) {
        return std::unexpected(invalid_type(elements[1], "a string"));
    }
    body.message = elements[1].get<std::string>();
    if (elements.size() > 2) {
        return std::unexpected(invalid_length(elements.size(), "fewer elements in array"));
    }
    return body;
}

std::expected<Message, std::string> read_request(std::vector<Member>& members) {
    std::optional<std::string> id;
    std::optional<Method> method;
    std::optional<Value> params;
    for (auto& m : members) {
        if (m.key == "id") {
            if (auto fault = read_string_field(m.value, m.key, id)) {
                return std::unexpected(*fault);
            }
        } else if (m.key == "method") {
            if (method) {
                return std::unexpected(duplicate(m.key));
            }
            if (!m.value.is_string()) {
                return std::unexpected(invalid_type(m.value, "variant identifier"));
            }
            const auto& name = m.value.get_ref<const std::string&>();
            method = method_from_name(name);
            if (!method) {
                return std::unexpected(unknown_variant(name, method_names_expected()));
            }
        } else if (m.key == "params") {
            // The optional separates absent from null while reading: an explicit null fills it, so
            // a second "params" is still refused. In the finished Request both cases are a null
            // value.
            if (params) {
                return std::unexpected(duplicate(m.key));
            }
            params = std::move(m.value);
        }
    }
    if (!id) {
        return std::unexpected(missing("id"));
    }
    if (!method) {
        return std::unexpected(missing("method"));
    }
    return Request{std::move(*id), *method, params ? std::move(*params) : Value()};
}

std::expected<Message, std::string> read_response(std::vector<Member>& members) {
    std::optional<std::string> id;
    std::optional<bool> ok;
    // Separate flags are needed because a null result or error leaves the response field empty.
    // Without them {"result":null,"result":1} would pass as a single result.
    bool seen_result = false;
    bool seen_error = false;
    Response response;
    for (auto& m : members) {
        if (m.key == "id") {
            if (auto fault = read_string_field(m.value, m.key, id)) {
                return std::unexpected(*fault);
            }
        } else if (m.key == "ok") {
            if (ok) {
                return std::unexpected(duplicate(m.key));
            }
            if (!m.value.is_boolean()) {
                return std::unexpected(invalid_type(m.value, "a boolean"));
            }
            ok = m.value.get<bool>();
        } else if (m.key == "result") {
            if (seen_result) {
                return std::unexpected(duplicate(m.key));
            }
            seen_result = true;
            if (!m.value.is_null()) {
                response.result = std::move(m.value);
            }
        } else if (m.key == "error") {
            if (seen_error) {
                return std::unexpected(duplicate(m.key));
            }
            seen_error = true;
            std::expected<ErrorBody, std::string> body;
            // This test must come before the null test: an error given as an object has a null
            // `value`, and its contents would be dropped without a word.
            if (m.has_fields) {
                body = error_body_from_members(m.fields);
            } else if (m.value.is_null()) {
                // A null error counts as none; seen_error is already set, so another "error" after
                // it is still a duplicate.
                continue;
            } else if (m.value.is_array()) {
                body = error_body_from_array(m.value.get_ref<const Value::array_t&>());
            } else {
                return std::unexpected(invalid_type(m.value, "struct ErrorBody"));
            }
            if (!body) {
                return std::unexpected(body.error());
            }
            response.error = std::move(*body);
        }
    }
    if (!id) {
        return std::unexpected(missing("id"));
    }
    if (!ok) {
        return std::unexpected(missing("ok"));
    }
    response.id = std::move(*id);
    response.ok = *ok;
    return response;
}

std::expected<Message, std::string> read_event(std::vector<Member>& members) {
    std::optional<std::string> name;
    std::optional<Value> data;
    for (auto& m : members) {
        if (m.key == "event") {
            if (auto fault = read_string_field(m.value, m.key, name)) {
                return std::unexpected(*fault);
            }
        } else if (m.key == "data") {
            if (data) {
                return std::unexpected(duplicate(m.key));
            }
            data = std::move(m.value);
        }
    }
    if (!name) {
        return std::unexpected(missing("event"));
    }
    return Event{std::move(*name), data ? std::move(*data) : Value()};
}

enum class Kind { Request, Response, Event };

// The kind may stand anywhere in the object, so it is searched for first and the members are read
// in a second pass. The search runs to the end even after a hit, to catch a repeated "kind". A bad
// kind is thus reported ahead of any fault in the members collected with it.
std::expected<Message, std::string> read_message(std::vector<Member>& members) {
    std::optional<Kind> kind;
    for (const auto& m : members) {
        if (m.key != "kind") {
            continue;
        }
        if (kind) {
            return std::unexpected(duplicate("kind"));
        }
        if (m.has_fields || !m.value.is_string()) {
            return std::unexpected(invalid_type(m.has_fields ? Value::object() : m.value,
                                                "variant identifier"));
        }
        const auto& name = m.value.get_ref<const std::string&>();
        if (name == "request") {
            kind = Kind::Request;
        } else if (name == "response") {
            kind = Kind::Response;
        } else if (name == "event") {
            kind = Kind::Event;
        } else {
            return std::unexpected(
                unknown_variant(name, "one of `request`, `response`, `event`"));
        }
    }
    if (!kind) {
        return std::unexpected(missing("kind"));
    }
    switch (*kind) {
        case Kind::Request: return read_request(members);
        case Kind::Response: return read_response(members);
        case Kind::Event: return read_event(members);
    }
    return std::unexpected(missing("kind"));
}

// Steps 4 to 6 of decoding: the envelope object and nothing but whitespace after it.
std::optional<Frame> read_envelope(JsonReader& r) {
    r.skip_whitespace();
    if (r.at_end()) {
        r.fail("EOF while parsing a value");
        return std::nullopt;
    }
    // Something other than an object is still parsed as a value first, so broken JSON gives its
    // syntax fault and only a well-formed value gives a type fault. `[]` ends as "invalid type:
    // sequence, expected struct Frame".
    if (r.peek() != '{') {
        Value v;
        if (r.value(v)) {
            r.fail(invalid_type(v, "struct Frame"));
        }
        return std::nullopt;
    }
    std::optional<std::uint16_t> version;
    std::vector<Member> members;
    bool ok = r.object([&](std::string key) {
        if (key == "version") {
            // The envelope reads its version as soon as it meets it.
            if (version) {
                return r.fail(duplicate(key));
            }
            Value v;
            if (!r.value(v)) {
                return false;
            }
            auto n = read_u16(v);
            if (!n) {
                return r.fail(n.error());
            }
            version = *n;
            return true;
        }
        Member m{std::move(key), Value(), {}, false};
        // `key` has been moved into the member, so the test must use m.key. Just an object under
        // "error" takes this path; null, an array or a scalar there is read as an ordinary value.
        if (m.key == "error" && r.peek() == '{') {
            m.has_fields = true;
            if (!r.members(m.fields)) {
                return false;
            }
        } else if (!r.value(m.value)) {
            return false;
        }
        members.push_back(std::move(m));
        return true;
    });
    if (!ok) {
        return std::nullopt;
    }
    // The remaining checks run in a fixed order that decides which fault is reported: a missing
    // version, then the message, then trailing characters. A frame with a bad message and extra
    // text after it reports the message.
    if (!version) {
        r.fail(missing("version"));
        return std::nullopt;
    }
    auto message = read_message(members);
    if (!message) {
        r.fail(std::move(message.error()));
        return std::nullopt;
    }
    r.skip_whitespace();
    if (!r.at_end()) {
        r.fail_at_next("trailing characters");
        return std::nullopt;
    }
    return Frame{*version, std::move(*message)};
}

// ---- encoding ----

void write_key(std::string& out, std::string_view key) {
    // The comma comes first, so a member must already stand before this one in the same object;
    // "version" fills that role for the body. The key is not escaped, so pass plain literals.
    out += ",\"";
    out += key;
    out += "\":";
}

void write_u64(std::string& out, std::uint64_t v) {
    char buf[24];
    // A 64-bit number has at most 20 digits, so to_chars cannot run out of room and its error code
    // is not needed.
    auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
    out.append(buf, end);
}

// Writes the members after "version"; encode_into adds the closing brace. False means a string
// could not be written, and `out` then holds a partial body that must not be sent.
struct BodyWriter {
    std::string& out;

    bool operator()(const Request& r) const {
        out += R"(,"kind":"request")";
        write_key(out, "id");
        bool ok = write_json_string(out, r.id);
        write_key(out, "method");
        out += '"';
        out += method_name(r.method);
        out += '"';
        write_key(out, "params");
        // The write stands left of && so that it runs whatever `ok` holds; its own failure and an
        // earlier one both end in false.
        return write_json(out, r.params) && ok;
    }

    bool operator()(const Response& r) const {
        out += R"(,"kind":"response")";
        write_key(out, "id");
        bool ok = write_json_string(out, r.id);
        write_key(out, "ok");
        out += r.ok ? "true" : "false";
        // An empty result or error leaves its key out altogether, and read_response gives the same
        // empty field for an absent key.
        if (r.result) {
            write_key(out, "result");
            ok = write_json(out, *r.result) && ok;
        }
        if (r.error) {
            write_key(out, "error");
            out += R"({"code":)";
            write_u64(out, r.error->code);
            out += R"(,"message":)";
            ok = write_json_string(out, r.error->message) && ok;
            out += '}';
        }
        return ok;
    }

    bool operator()(const Event& e) const {
        out += R"(,"kind":"event")";
        write_key(out, "event");
        bool ok = write_json_string(out, e.event);
        write_key(out, "data");
        return write_json(out, e.data) && ok;
    }
};

std::size_t body_size_hint(const Message& message) {
    struct Hint {
        std::size_t operator()(const Request& r) const { return r.id.size() + json_size_hint(r.params); }
        std::size_t operator()(const Response& r) const {
            return r.id.size() + (r.result ? json_size_hint(*r.result) : 0) +
                   (r.error ? r.error->message.size() + 32 : 0);
        }
        std::size_t operator()(const Event& e) const { return e.event.size() + json_size_hint(e.data); }
    };
    // Just a reservation to spare regrowth. Escapes can make the body longer than the hint, and
    // the string then grows as usual.
    return 96 + std::visit(Hint{}, message);
}

}  // namespace

namespace frame {

// Replaces whatever `out` held, so the writer thread can pass the same strings again and reuse
// their storage. After an error `out` contains an unfinished frame whose prefix is still zero; use
// it only on success.
std::expected<void, FrameError> encode_into(const Frame& frame, std::string& out) {
    out.clear();
    out.reserve(4 + body_size_hint(frame.message));
    out.append(4, '\0');  // the prefix, filled in once the body length is known
    out += R"({"version":)";
    write_u64(out, frame.version);
    if (!std::visit(BodyWriter{out}, frame.message)) {
        return std::unexpected<FrameError>(FrameError::Json{"string is not valid UTF-8"});
    }
    out += '}';
    // The length counts the body without its own four bytes. For a body of 300 bytes, 0x12C, the
    // prefix becomes 00 00 01 2C. The limit is checked before the casts, which keep the low 32
    // bits and would shorten a larger number.
    const std::size_t n = out.size() - 4;
    if (n > MAX_FRAME_LEN) {
        return std::unexpected<FrameError>(FrameError::TooLarge{n});
    }
    out[0] = static_cast<char>(n >> 24);
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    return {};
}

std::expected<std::string, FrameError> encode(const Frame& frame) {
    std::string out;
    if (auto encoded = encode_into(frame, out); !encoded) {
        return std::unexpected(std::move(encoded.error()));
    }
    return out;
}

// Takes exactly one frame, prefix included; bytes beyond it are an error, not the start of the
// next.
std::expected<Frame, FrameError> decode(std::string_view bytes) {
    // Without a full prefix there is no declared length, so 0 is reported: three bytes give
    // "declared 0, actual 3". This check also keeps the subtraction of 4 further down from
    // wrapping.
    if (bytes.size() < 4) {
        return std::unexpected<FrameError>(FrameError::LengthMismatch{0, bytes.size()});
    }
    const std::size_t n = frame::declared_length(bytes);
    if (n > MAX_FRAME_LEN) {
        return std::unexpected<FrameError>(FrameError::TooLarge{n});
    }
    if (bytes.size() - 4 != n) {
        return std::unexpected<FrameError>(FrameError::LengthMismatch{n, bytes.size() - 4});
    }
    JsonReader reader(bytes.substr(4));
    auto frame = read_envelope(reader);
    if (!frame) {
        return std::unexpected<FrameError>(FrameError::Json{reader.fault_text()});
    }
    // Equal and lower versions are accepted. The check comes after the whole envelope was read, so
    // a newer frame whose message does not parse here is reported as invalid JSON, not as a newer
    // version.
    if (frame->version > PROTOCOL_VERSION) {
        return std::unexpected<FrameError>(FrameError::Version{
            "protocol version " + std::to_string(frame->version) + " is newer than " +
            std::to_string(PROTOCOL_VERSION) + "; run `zuq update`"});
    }
    return std::move(*frame);
}

}  // namespace frame
}  // namespace zuq_proto
