/*
 * Checks the codec that turns a Frame into a four-byte big-endian length followed by a JSON body,
 * and back. Encoding is compared byte for byte, since the order of members and the escapes are
 * part of the protocol, and decoding is compared by the exact text of its faults. Faults are found
 * in a fixed order: first the length, then the JSON and its structure, and last the version. The
 * helpers keep the prefix out of the way: body_of removes it, with_length_prefix adds it, and
 * decode_error reduces a decode to one string.
 */
#include "ptyd/proto/frame.hpp"
#include "tests/support/frame_client.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

namespace zuq_proto {
namespace {

using zuq::test::with_length_prefix;

// Drops the length prefix. On the empty string that encoded() gives after a failure, substr
// throws, so the test stops there.
std::string body_of(const std::string& frame) { return frame.substr(4); }

// Uses EXPECT because ASSERT can only be used in functions that return void. The error text is
// streamed only when the check fails, so error() is not touched on success.
std::string encoded(const Frame& frame) {
    auto out = frame::encode(frame);
    EXPECT_TRUE(out.has_value()) << out.error().to_string();
    return out.value_or("");
}

// Success gives the word "decoded", so a test can compare either outcome with a plain string.
std::string decode_error(std::string_view body) {
    auto frame = frame::decode(with_length_prefix(body));
    if (frame) {
        return "decoded";
    }
    return frame.error().to_string();
}

TEST(Frame, worked_examples_are_written_byte_for_byte) {
    struct Case {
        Frame frame;
        std::string prefix;
        std::string body;
    };
    // The prefixes are built with an explicit length of four, since they start with NUL bytes. The
    // first is 0x49, or 73, the number of bytes in its body; the four bytes of the prefix are not
    // counted.
    const Case cases[] = {
        {Frame{2, Request{"1", Method::PtyList, nullptr}},
         std::string("\x00\x00\x00\x49", 4),
         R"({"version":2,"kind":"request","id":"1","method":"pty_list","params":null})"},
        {Frame{2, Response{"1", true, Value::object(), std::nullopt}},
         std::string("\x00\x00\x00\x3e", 4),
         R"({"version":2,"kind":"response","id":"1","ok":true,"result":{}})"},
        {Frame{2, Response{"7", false, std::nullopt, ErrorBody{404, "x"}}},
         std::string("\x00\x00\x00\x56", 4),
         R"({"version":2,"kind":"response","id":"7","ok":false,"error":{"code":404,"message":"x"}})"},
    };
    for (const auto& c : cases) {
        const std::string out = encoded(c.frame);
        EXPECT_EQ(out, c.prefix + c.body);
        // Decoding the same bytes must give back an equal frame, absent members included.
        auto back = frame::decode(out);
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(*back, c.frame);
    }
}

TEST(Frame, body_size_limit_is_inclusive_on_both_sides) {
    // Grow a request's params string until the body is exactly MAX_FRAME_LEN bytes.
    Request request{"1", Method::PtyList, std::string()};
    // Measured with an empty string as params, so the two quotes are already counted; the 4 is the
    // prefix. Each added 'a' needs no escape and makes the body exactly one byte longer.
    const std::size_t overhead = encoded(Frame{2, request}).size() - 4;
    request.params = std::string(MAX_FRAME_LEN - overhead, 'a');

    auto at_limit = frame::encode(Frame{2, request});
    ASSERT_TRUE(at_limit.has_value());
    // The limit applies to the body alone, so the whole frame may be four bytes longer.
    EXPECT_EQ(at_limit->size(), MAX_FRAME_LEN + 4);
    EXPECT_TRUE(frame::decode(*at_limit).has_value());

    // One byte more is refused. The message gives the size of the body, 8388608 + 1, without the
    // prefix.
    request.params = std::string(MAX_FRAME_LEN - overhead + 1, 'a');
    auto over = frame::encode(Frame{2, request});
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().to_string(), "frame is too large: 8388609");

    // Only the four prefix bytes are handed over. The answer is "too large" and not a length
    // mismatch, so the declared size is judged before the decoder asks whether the body is there.
    std::string declared = with_length_prefix(std::string(MAX_FRAME_LEN + 1, ' '));
    auto refused = frame::decode(std::string_view(declared).substr(0, 4));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "frame is too large: 8388609");
}

// Three cases in order: too few bytes for a prefix, which counts as declared 0; a prefix of 10
// with 8 bytes after it; and a correct prefix of 0, which passes the length check and fails as
// empty JSON.
TEST(Frame, length_faults_are_reported_before_the_body_is_read) {
    EXPECT_EQ(frame::decode(std::string_view("\x00\x00\x00", 3)).error().to_string(),
              "frame length mismatch: declared 0, actual 3");
    EXPECT_EQ(frame::decode(std::string("\x00\x00\x00\x0a", 4) + "12345678").error().to_string(),
              "frame length mismatch: declared 10, actual 8");
    EXPECT_EQ(frame::decode(std::string("\x00\x00\x00\x00", 4)).error().to_string(),
              "invalid frame JSON: EOF while parsing a value at line 1 column 0");
}

// A valid request body with one member replaced or added, to show each rule in isolation.
constexpr const char* kRequest = R"({"version":2,"kind":"request","id":"1","method":"pty_list"})";

// Peers may show these texts, so the wording is fixed, while the position is left to the next
// test.
TEST(Frame, structural_faults_name_the_field_and_the_position) {
    struct Case {
        const char* body;
        const char* description;  // the fault before " at line"
    };
    // Among the cases, version has to be a whole number from 0 to 65535, so 2.0 and "2" are
    // refused although they look right. Names of kinds and methods are case-sensitive. A repeated
    // envelope member is a fault, not an override. An error may be an array, but then it needs
    // exactly two elements. The control character is spliced in from an ordinary literal, since a
    // raw one would keep the escape as text.
    const Case cases[] = {
        {"[1]", "invalid type: sequence, expected struct Frame"},
        {"5", "invalid type: integer `5`, expected struct Frame"},
        {R"("x")", R"(invalid type: string "x", expected struct Frame)"},
        {"null", "invalid type: null, expected struct Frame"},
        {R"({"version":2,"kind":"request","id":"1","method":"pty_list"} x)", "trailing characters"},
        {R"({"kind":"request","id":"1","method":"pty_list"})", "missing field `version`"},
        {R"({"version":2,"id":"1","method":"pty_list"})", "missing field `kind`"},
        {R"({"version":-1,"kind":"request","id":"1","method":"pty_list"})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"version":65536,"kind":"request","id":"1","method":"pty_list"})",
         "invalid value: integer `65536`, expected u16"},
        {R"({"version":2.0,"kind":"request","id":"1","method":"pty_list"})",
         "invalid type: floating point `2.0`, expected u16"},
        {R"({"version":"2","kind":"request","id":"1","method":"pty_list"})",
         R"(invalid type: string "2", expected u16)"},
        {R"({"version":2,"version":2,"kind":"request","id":"1","method":"pty_list"})",
         "duplicate field `version`"},
        {R"({"version":2,"kind":"Request","id":"1","method":"pty_list"})",
         "unknown variant `Request`, expected one of `request`, `response`, `event`"},
        {R"({"version":2,"kind":"request","kind":"request","id":"1","method":"pty_list"})",
         "duplicate field `kind`"},
        {R"({"version":2,"kind":"request","id":"1","id":"2","method":"pty_list"})",
         "duplicate field `id`"},
        {R"({"version":2,"kind":"request","id":1,"method":"pty_list"})",
         "invalid type: integer `1`, expected a string"},
        {R"({"version":2,"kind":"request","method":"pty_list"})", "missing field `id`"},
        {R"({"version":2,"kind":"request","id":"1"})", "missing field `method`"},
        {R"({"version":2,"kind":"request","id":"1","method":"PTY_LIST"})",
         "unknown variant `PTY_LIST`, expected one of `hello`, `tabs_list`, `project_list`, "
         "`project_import`, `worktree_list`, `worktree_new`, `worktree_remove`, `agent_list`, "
         "`agent_run`, `run`, `pty_open`, `pty_place_input`, `pty_resize`, `pty_close`, "
         "`pty_list`, `open`, `update`, `config_effective`, `cdp`, `cdp_stop`, `shutdown`"},
        {R"({"version":2,"kind":"response","id":"1","ok":"true"})",
         R"(invalid type: string "true", expected a boolean)"},
        {R"({"version":2,"kind":"response","id":"1"})", "missing field `ok`"},
        {R"({"version":2,"kind":"response","id":"1","ok":false,"error":{"code":70000,"message":"m"}})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"version":2,"kind":"response","id":"1","ok":false,"error":{"code":1,"code":2,"message":"m"}})",
         "duplicate field `code`"},
        {R"({"version":2,"kind":"response","id":"1","ok":false,"error":{"code":1}})",
         "missing field `message`"},
        {R"({"version":2,"kind":"response","id":"1","ok":false,"error":[1]})",
         "invalid length 1, expected struct ErrorBody with 2 elements"},
        {R"({"version":2,"kind":"response","id":"1","ok":false,"error":[1,"m",3]})",
         "invalid length 3, expected fewer elements in array"},
        {R"({"version":2,"kind":"response","id":"1","ok":false,"error":"m"})",
         R"(invalid type: string "m", expected struct ErrorBody)"},
        {R"({"version":2,"kind":"event","data":1})", "missing field `event`"},
        {R"({"version":2,"kind":"request","id":"1\u0000x","method":"pty_list","params":"a)"
         "\x01\"}",
         "control character (\\u0000-\\u001F) found while parsing a string"},
        {"{\"version\":2,\"kind\":\"request\",\"id\":\"\xff\",\"method\":\"pty_list\"}",
         "invalid unicode code point"},
        {R"({"version":2,"kind":"request","id":"1","method":"pty_list","params":[1,2)",
         "EOF while parsing a list"},
    };
    for (const auto& c : cases) {
        // The expected text runs up to " at line ", so a longer message with the same beginning
        // would still fail.
        const std::string expected = std::string("invalid frame JSON: ") + c.description + " at line ";
        EXPECT_EQ(decode_error(c.body).substr(0, expected.size()), expected) << c.body;
    }
}

TEST(Frame, fault_position_counts_lines_and_columns) {
    EXPECT_EQ(decode_error("\n\n   "), "invalid frame JSON: EOF while parsing a value at line 3 column 3");
    EXPECT_EQ(decode_error("{\"version\":2,\n\"kind\":\"request\"\n}"),
              "invalid frame JSON: missing field `id` at line 3 column 1");
}

TEST(Frame, newer_version_is_refused_only_after_everything_else_passed) {
    // The body is sound except for its version, so the version is what gets reported, with advice
    // to update.
    EXPECT_EQ(decode_error(R"({"version":3,"kind":"request","id":"1","method":"pty_list"})"),
              "protocol version 3 is newer than 2; run `zuq update`");
    auto err = frame::decode(with_length_prefix(R"({"version":3,"kind":"request","id":"1","method":"pty_list"})"));
    EXPECT_TRUE(err.error().is<FrameError::Version>());

    // A newer peer's unknown method is a JSON fault, not a version fault.
    auto unknown = frame::decode(with_length_prefix(R"({"version":9,"kind":"request","id":"1","method":"x"})"));
    // The unknown method is found while the body is being read, before the version is compared, so
    // this peer gets no advice to update.
    EXPECT_TRUE(unknown.error().is<FrameError::Json>());

    // Older versions are accepted, 0 included, and the number is kept as it was sent.
    for (const char* v : {"0", "1", "2"}) {
        auto ok = frame::decode(with_length_prefix(std::string(R"({"version":)") + v +
                                         R"(,"kind":"request","id":"1","method":"hello"})"));
        ASSERT_TRUE(ok.has_value()) << v;
        EXPECT_EQ(ok->version, std::stoi(v));
    }
}

TEST(Frame, nesting_is_limited_to_127_levels_counting_the_envelope) {
    // With depth 127 this writes 126 arrays inside the envelope. The innermost array is empty and
    // adds no further level.
    auto body_with_depth = [](int depth) {
        // The envelope is level 1; params adds depth - 1 nested arrays.
        return std::string(R"({"version":2,"kind":"request","id":"1","method":"run","params":)") +
               std::string(static_cast<std::size_t>(depth - 1), '[') +
               std::string(static_cast<std::size_t>(depth - 1), ']') + "}";
    };
    EXPECT_EQ(decode_error(body_with_depth(127)), "decoded");
    // Comparing the position found with 0 checks that the message starts with this text, leaving
    // its line and column open.
    EXPECT_EQ(decode_error(body_with_depth(128)).find("invalid frame JSON: recursion limit exceeded"), 0u);
    // Far deeper input is refused without recursing into it.
    EXPECT_EQ(decode_error(std::string(100000, '[')).find("invalid frame JSON: recursion limit exceeded"), 0u);
}

// Members are not treated alike when written: params and data appear as null when they have no
// value, while result and error are left out.
TEST(Frame, absent_and_null_members_read_as_their_defaults_and_write_canonically) {
    auto request = frame::decode(with_length_prefix(kRequest));
    ASSERT_TRUE(request.has_value());
    EXPECT_TRUE(std::get<Request>(request->message).params.is_null());
    EXPECT_EQ(body_of(encoded(*request)),
              R"({"version":2,"kind":"request","id":"1","method":"pty_list","params":null})");

    // An explicit null for result or error reads as absent, so writing the frame again gives a
    // shorter body than the one received. An empty id is valid.
    auto response = frame::decode(
        with_length_prefix(R"({"version":2,"kind":"response","id":"","ok":true,"result":null,"error":null})"));
    ASSERT_TRUE(response.has_value());
    const auto& r = std::get<Response>(response->message);
    EXPECT_FALSE(r.result.has_value());
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(body_of(encoded(*response)), R"({"version":2,"kind":"response","id":"","ok":true})");

    auto event = frame::decode(with_length_prefix(R"({"version":2,"kind":"event","event":"x"})"));
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(body_of(encoded(*event)), R"({"version":2,"kind":"event","event":"x","data":null})");
}

// Also shows that the members may come in any order and that spaces may surround the object. The
// unknown keys stand in the envelope and in the error; one of them holds nested values that have
// to be skipped whole.
TEST(Frame, unknown_keys_are_ignored_at_every_level) {
    auto frame = frame::decode(with_length_prefix(
        R"( {"extra":[1,{"a":2}],"version":1,"kind":"response","ok":false,"id":"9","x":null,)"
        R"("error":{"message":"m","code":7,"more":true}} )"));
    ASSERT_TRUE(frame.has_value()) << frame.error().to_string();
    const auto& r = std::get<Response>(frame->message);
    EXPECT_EQ(r.id, "9");
    EXPECT_EQ(r.error, (ErrorBody{7, "m"}));

    // The array form goes by position: the code first, then the message.
    auto array_form = frame::decode(
        with_length_prefix(R"({"version":2,"kind":"response","id":"1","ok":false,"error":[404,"gone"]})"));
    ASSERT_TRUE(array_form.has_value());
    EXPECT_EQ(std::get<Response>(array_form->message).error, (ErrorBody{404, "gone"}));
}

// Inside data the last of two equal keys wins, so code becomes 2, whereas a repeated envelope
// member is refused. Sorting reaches nested objects but not the envelope, which keeps its fixed
// order with event before data.
TEST(Frame, values_leave_with_sorted_keys_and_repeated_keys_collapse) {
    auto frame = frame::decode(with_length_prefix(
        R"({"version":2,"kind":"event","event":"e","data":{"session":"s","code":1,"code":2,"b":{"z":0,"a":1}}})"));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(body_of(encoded(*frame)),
              R"({"version":2,"kind":"event","event":"e","data":{"b":{"a":1,"z":0},"code":2,"session":"s"}})");
}

TEST(Frame, strings_are_escaped_exactly_as_the_protocol_says) {
    std::string all;
    // Includes NUL, so the string has to be handled by its length.
    for (int c = 0; c < 0x80; ++c) {
        all += static_cast<char>(c);
    }
    all += "é日本\u2028";
    const std::string body = body_of(encoded(Frame{2, Event{"pty_output", all}}));
    const std::string expected_data =
        R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
        R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
        R"( !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~)"
        "\x7f" "é日本\u2028\"";
    EXPECT_EQ(body, R"({"version":2,"kind":"event","event":"pty_output","data":)" + expected_data + "}");

    auto back = frame::decode(with_length_prefix(body));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::get<Event>(back->message).data, all);
}

// Plain ASCII is stepped over in words of eight bytes: a byte that needs an escape or a UTF-8
// check must be found wherever it stands in such a word, and in the short rest after the last.
TEST(Frame, a_special_byte_is_escaped_or_refused_at_every_place_in_plain_text) {
    // NUL needs the counted constructor, as a literal would give an empty string. Several entries
    // need no escape and mark the borders: the space directly follows 0x1f, and 0x7f directly
    // follows "~".
    const std::string specials[] = {std::string(1, '\0'), "\x01", "\t", "\n", "\r", "\x1b", "\x1f",
                                    "\"", "\\", "\x7f", " ", "~", "é", "日", "\U0001F600"};
    // Returns the encoded text with its quotes: the fixed head is cut off in front and the closing
    // brace at the end.
    auto data_of = [](const std::string& text) {
        const std::string body = body_of(encoded(Frame{2, Event{"e", text}}));
        const std::string head = R"({"version":2,"kind":"event","event":"e","data":)";
        return body.substr(head.size(), body.size() - head.size() - 1);
    };
    for (const std::string& special : specials) {
        // The special on its own serves as the reference. Its quotes are stripped below, and the
        // same escape must appear wherever the special stands.
        const std::string alone = data_of(special);
        // Lengths 0 to 17 put the special at every place of a first and a second word and at the
        // start of a third. The lengths after it decide whether it falls in a full word or in the
        // short rest.
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {0, 1, 7, 8, 9}) {
                const std::string text = std::string(before, 'a') + special + std::string(after, 'b');
                EXPECT_EQ(data_of(text), '"' + std::string(before, 'a') +
                                             alone.substr(1, alone.size() - 2) +
                                             std::string(after, 'b') + '"')
                    << "byte " << static_cast<int>(static_cast<unsigned char>(special[0]))
                    << " after " << before;
            }
        }
    }
    // Four ways to be invalid: a byte that UTF-8 does not use, a continuation byte with no start,
    // a three-byte sequence cut off by a letter, and a two-byte start followed by "(".
    for (const std::string bad : {"\xff", "\x80", "\xe6\x97", "\xc3("}) {
        for (std::size_t before = 0; before <= 17; ++before) {
            const std::string text = std::string(before, 'a') + bad + std::string(9, 'b');
            auto out = frame::encode(Frame{2, Event{"e", text}});
            EXPECT_FALSE(out.has_value()) << "after " << before;
        }
    }
}

// Two bytes that need care in one word of eight, and bytes that only look like them next to one
// (a borrow of the word-wide test spills into the following byte): each is escaped, or copied
// as it is, wherever the pair stands.
TEST(Frame, neighbouring_special_bytes_are_each_escaped_at_every_place) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    // In several pairs the second byte is one above a byte that needs an escape: "#" after the
    // quote, "]" after the backslash, the space after 0x1f. A borrow would make exactly these look
    // special, yet they must be copied unchanged.
    const Case cases[] = {
        {"\r\n", R"(\r\n)"},       {"\"#", R"(\"#)"},           {"\\]", R"(\\])"},
        {"\x1f ", R"(\u001f )"},   {std::string("\0\x01", 2), R"(\u0000\u0001)"},
        {"\n\"", R"(\n\")"},       {"é\t", "é" R"(\t)"},        {"\x1b[", R"(\u001b[)"},
        {"a\"b\\c", R"(a\"b\\c)"},
    };
    const std::string head = R"({"version":2,"kind":"event","event":"e","data":)";
    for (const Case& c : cases) {
        // Ten offsets move the pair through a whole word and across the border to the next one;
        // the nine letters behind it keep it out of the short rest.
        for (std::size_t before = 0; before <= 9; ++before) {
            const std::string pad(before, 'a');
            const std::string body =
                body_of(encoded(Frame{2, Event{"e", pad + c.text + "bbbbbbbbb"}}));
            // What remains after the head is the quoted text plus the closing brace of the
            // envelope.
            EXPECT_EQ(body.substr(head.size()), '"' + pad + c.escaped + "bbbbbbbbb\"}")
                << "case " << c.escaped << " after " << before;
        }
    }
}

TEST(Frame, escapes_in_input_decode_to_utf8) {
    auto frame = frame::decode(with_length_prefix(
        R"({"version":2,"kind":"event","event":"\u001b[0m\u00e9\ud83d\ude00\/","data":null})"));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(std::get<Event>(frame->message).event, "\x1b[0m\u00e9\U0001F600/");

    // Here the string ends after the first half, which stands for no character by itself.
    EXPECT_EQ(decode_error(R"({"version":2,"kind":"event","event":"\ud83d"})")
                  .find("invalid frame JSON: lone leading surrogate"),
              0u);
}

// The byte is refused and not replaced, so text that may be cut inside a character has to be
// repaired before it reaches the encoder.
TEST(Frame, encoding_refuses_text_that_is_not_utf8) {
    auto out = frame::encode(Frame{2, Event{"pty_output", std::string("a\xff")}});
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error().is<FrameError::Json>());
}

TEST(Frame, random_frames_survive_a_round_trip) {
    // A fixed seed gives the same 300 frames in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    auto random_text = [&] {
        // Each piece is complete UTF-8, so any sequence of them is too, and the encoder has no
        // reason to refuse it.
        static const std::string pieces[] = {"a", "Z", " ", "\x1b[31m", "\t", "\r\n", "é", "日本", "\"", "\\", "/", "\x7f"};
        std::string s;
        for (int i = std::uniform_int_distribution<int>(0, 12)(rng); i > 0; --i) {
            s += pieces[rng() % std::size(pieces)];
        }
        return s;
    };
    // Held in a std::function because the lambda calls itself and needs a name it can capture.
    std::function<Value(int)> random_value = [&](int depth) -> Value {
        // The last two choices are the containers. Beyond depth 3 only the five plain kinds are
        // drawn, so the recursion ends and stays far below the nesting limit.
        switch (rng() % (depth > 3 ? 5 : 7)) {
            case 0: return nullptr;
            case 1: return rng() % 2 == 0;
            // Taking 2^30 from a 32-bit number gives negative values as well as positive ones; the
            // case below shifts by 20 bits to go beyond 32 bits.
            case 2: return static_cast<std::int64_t>(rng()) - (1 << 30);
            case 3: return static_cast<std::uint64_t>(rng()) << 20;
            case 4: return random_text();
            case 5: {
                Value a = Value::array();
                for (int i = rng() % 4; i > 0; --i) a.push_back(random_value(depth + 1));
                return a;
            }
            default: {
                Value o = Value::object();
                // The random keys may repeat, the empty one above all; a later value then replaces
                // the earlier one, and the object has fewer members.
                for (int i = rng() % 4; i > 0; --i) o[random_text()] = random_value(depth + 1);
                return o;
            }
        }
    };
    for (int i = 0; i < 300; ++i) {
        Message m;
        switch (i % 3) {
            // The remainder keeps the number below METHOD_COUNT, so the cast does not go past the
            // last method.
            case 0: m = Request{random_text(), static_cast<Method>(rng() % METHOD_COUNT), random_value(0)}; break;
            case 1: {
                Response r{random_text(), rng() % 2 == 0, std::nullopt, std::nullopt};
                if (rng() % 2) r.result = random_value(0);
                // A null result is read back as absent, so a frame that holds one could not
                // compare equal after the round trip.
                if (r.result && r.result->is_null()) r.result.reset();
                // Error and result are drawn independently of ok: the codec carries any
                // combination and does not check that they agree.
                if (rng() % 2) r.error = ErrorBody{static_cast<std::uint16_t>(rng()), random_text()};
                m = r;
                break;
            }
            default: m = Event{random_text(), random_value(0)}; break;
        }
        // Versions 0 to 2 are the ones the decoder accepts; a 3 would be refused as newer.
        Frame f{static_cast<std::uint16_t>(rng() % 3), m};
        auto back = frame::decode(encoded(f));
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(*back, f);
    }
}

}  // namespace
}  // namespace zuq_proto

