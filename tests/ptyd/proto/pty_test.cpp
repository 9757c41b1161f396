/*
 * Pins the wire format of the terminal messages down to exact wording and key order. The parameter
 * tests turn JSON text into a Value, hand it to a parser and compare either the parsed fields or
 * the complete fault text. The result and event tests go the other way: they build a message,
 * encode it as a frame through body() and compare the whole JSON string. Nothing here opens a
 * terminal, and the tests share no state. Since whole strings are compared, a reworded fault or a
 * reordered key fails a test.
 */
#include "ptyd/proto/pty.hpp"

#include <gtest/gtest.h>

#include "ptyd/proto/frame.hpp"

namespace zuq_proto {
namespace {

Value json(std::string_view text) { return Value::parse(text); }

TEST(PlaceInput, refuses_line_breaks_before_other_controls) {
    struct Case {
        std::string text;
        std::optional<PlaceInputError> error;
    };
    // The row with an escape first and a newline last must give LineBreak, so the whole text is
    // searched for breaks before a control character is reported. U+2028 does not count as a line
    // break, and U+00A0 lies just above the last refused control, U+009F. The NUL row needs its
    // explicit length 4: built from a plain literal it would stop at "nul" and be accepted.
    const Case cases[] = {
        {"ls -la 123", std::nullopt},
        {"", std::nullopt},
        {"café 日本語 \u00a0 \u2028 ~", std::nullopt},
        {"echo\nx", PlaceInputError::LineBreak},
        {"echo\rx", PlaceInputError::LineBreak},
        {"a\tb", PlaceInputError::ControlCharacter},
        {"\x1b[A later \n", PlaceInputError::LineBreak},
        {"del\x7f", PlaceInputError::ControlCharacter},
        {"c1\u0085", PlaceInputError::ControlCharacter},
        {"c1\u009f", PlaceInputError::ControlCharacter},
        {std::string("nul\0", 4), PlaceInputError::ControlCharacter},
    };
    for (const auto& c : cases) {
        auto input = PlaceInput::make(c.text);
        if (c.error) {
            // ASSERT leaves the test here, so error() is not asked of an input that was accepted.
            ASSERT_FALSE(input.has_value()) << c.text;
            EXPECT_EQ(input.error(), *c.error) << c.text;
        } else {
            ASSERT_TRUE(input.has_value()) << c.text;
            EXPECT_EQ(input->text(), c.text);
        }
    }
    EXPECT_EQ(to_string(PlaceInputError::LineBreak), "入力に改行を含められません");
    EXPECT_EQ(to_string(PlaceInputError::ControlCharacter), "入力に制御文字を含められません");
}

TEST(PlaceInputForms, are_chosen_by_key_presence_alone) {
    // With the three keys present, reply wins over data and text, wherever they stand in the
    // object.
    auto reply = parse_place_input(json(R"({"session":"s","reply":"r","data":"d","text":"t"})"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(std::get<PtyReply>(*reply).reply, "r");

    auto key = parse_place_input(json(R"({"session":"s","data":"\u001b[A"})"));
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(std::get<PtyKeyInput>(*key).data, "\x1b[A");

    // An array has no keys to choose by, so it is read by position as session and text.
    auto text = parse_place_input(json(R"(["s","hello"])"));
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(std::get<PtyPlaceInput>(*text).session, "s");
    EXPECT_EQ(std::get<PtyPlaceInput>(*text).text.text(), "hello");

    struct Case {
        const char* params;
        const char* fault;
    };
    // A null under data still selects the data form, hence a type fault instead of a missing text.
    // With both session and text wrong, the session's fault is the one reported. An array that is
    // too short names the struct and its length, while one that is too long gets a different
    // wording.
    const Case faults[] = {
        {R"({"session":"s","data":null})", "invalid type: null, expected a string"},
        {R"({"session":"s","reply":5})", "invalid type: integer `5`, expected a string"},
        {R"({"session":"s","text":"a\nb"})", "入力に改行を含められません"},
        {R"({"session":"s","text":"a\tb"})", "入力に制御文字を含められません"},
        {R"({"session":1,"text":"a\nb"})", "invalid type: integer `1`, expected a string"},
        {R"({"session":"s"})", "missing field `text`"},
        {R"(["s"])", "invalid length 1, expected struct PtyPlaceInput with 2 elements"},
        {R"(["s","t","u"])", "invalid length 3, expected fewer elements in array"},
        {"null", "invalid type: null, expected struct PtyPlaceInput"},
        {R"("s")", R"(invalid type: string "s", expected struct PtyPlaceInput)"},
    };
    for (const auto& c : faults) {
        auto parsed = parse_place_input(json(c.params));
        ASSERT_FALSE(parsed.has_value()) << c.params;
        EXPECT_EQ(parsed.error(), c.fault) << c.params;
    }
}

TEST(PtyOpenParams, accept_objects_and_arrays_with_an_optional_owner) {
    // The unknown key x is skipped without a fault.
    auto object = PtyOpen::parse(
        json(R"({"shell":"/bin/sh","cwd":"/tmp","cols":80,"rows":24,"owner":"w1","x":1})"));
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(object->shell, "/bin/sh");
    EXPECT_EQ(object->cwd, "/tmp");
    EXPECT_EQ(object->cols, 80);
    EXPECT_EQ(object->rows, 24);
    EXPECT_EQ(object->owner, "w1");

    // Three ways to have no owner: a four-element array, a null fifth element and a null under the
    // key.
    for (const char* params : {R"(["/bin/sh","/tmp",80,24])", R"(["/bin/sh","/tmp",80,24,null])",
                               R"({"shell":"/bin/sh","cwd":"/tmp","cols":80,"rows":24,"owner":null})"}) {
        auto parsed = PtyOpen::parse(json(params));
        ASSERT_TRUE(parsed.has_value()) << params;
        EXPECT_FALSE(parsed->owner.has_value()) << params;
    }
}

TEST(ParamFaults, are_worded_as_the_reader_words_them) {
    struct Case {
        const char* what;
        // The three parsers return different types; wrapping them as "fault text or nothing" lets
        // one table drive them.
        std::function<std::optional<std::string>(const Value&)> parse;
        const char* params;
        const char* fault;
    };
    auto open = [](const Value& v) -> std::optional<std::string> {
        auto p = PtyOpen::parse(v);
        // A parse that succeeds gives nullopt, which never equals an expected fault, so an
        // unexpected success fails its row.
        return p ? std::nullopt : std::optional(p.error());
    };
    auto resize = [](const Value& v) -> std::optional<std::string> {
        auto p = PtyResize::parse(v);
        return p ? std::nullopt : std::optional(p.error());
    };
    auto close = [](const Value& v) -> std::optional<std::string> {
        auto p = PtyClose::parse(v);
        return p ? std::nullopt : std::optional(p.error());
    };
    // 65536 is one more than a u16 holds (65535) and is a value fault, as is -1, whereas 80.5 is a
    // type fault. In "sorted key order" both fields are wrong and shell is written first, yet the
    // fault cites cwd's 2, because cwd sorts before shell. Missing fields are looked for after the
    // present ones are read, in the struct's order: shell is named although cwd is missing too.
    const Case cases[] = {
        {"six elements", open, R"(["a","b",1,2,null,3])", "invalid length 6, expected fewer elements in array"},
        {"three elements", open, R"(["a","b",1])", "invalid length 3, expected struct PtyOpen with 5 elements"},
        {"cols too big", open, R"(["a","b",65536,2])", "invalid value: integer `65536`, expected u16"},
        {"cols negative", open, R"(["a","b",-1,2])", "invalid value: integer `-1`, expected u16"},
        {"cols fraction", open, R"(["a","b",80.5,2])", "invalid type: floating point `80.5`, expected u16"},
        {"cols string", open, R"(["a","b","80",2])", R"(invalid type: string "80", expected u16)"},
        {"owner number", open, R"(["a","b",1,2,3])", "invalid type: integer `3`, expected a string"},
        {"sorted key order", open, R"({"shell":1,"cwd":2})", "invalid type: integer `2`, expected a string"},
        {"type before missing", open, R"({"rows":"x"})", R"(invalid type: string "x", expected u16)"},
        {"missing in field order", open, R"({"rows":1,"cols":1})", "missing field `shell`"},
        {"resize null", resize, "null", "invalid type: null, expected struct PtyResize"},
        {"resize only session", resize, R"({"session":"s"})", "missing field `cols`"},
        {"resize too few", resize, R"(["s",1])", "invalid length 2, expected struct PtyResize with 3 elements"},
        {"close empty array", close, "[]", "invalid length 0, expected struct PtyClose with 1 element"},
        {"close bool", close, "true", "invalid type: boolean `true`, expected struct PtyClose"},
        {"close map session", close, R"({"session":{}})", "invalid type: map, expected a string"},
        {"close seq session", close, R"({"session":[]})", "invalid type: sequence, expected a string"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.parse(json(c.params)), std::optional<std::string>(c.fault)) << c.what;
    }
}

// Drops the four bytes that precede the JSON in an encoded frame. A failed encode returns its
// error text instead, so the comparison fails and shows the reason.
std::string body(const Message& m) {
    auto out = frame::encode(Frame{PROTOCOL_VERSION, m});
    return out ? out->substr(4) : out.error().to_string();
}

TEST(PtyResults, leave_with_sorted_keys_and_null_for_absent_texts) {
    // The two entries lack opposite texts, owner in the first and start_cwd in the second, so each
    // field is seen both as null and as a string.
    PtyList list{{PtyInfo{"s-1", 42, 80, 24, true, std::nullopt, "/home/u"},
                  PtyInfo{"s-2", 43, 100, 30, true, "w", std::nullopt}}};
    // The envelope keeps its own order (version, kind, id, ok, result); the keys inside result are
    // the sorted ones.
    EXPECT_EQ(body(Response{"1", true, list.to_json(), std::nullopt}),
              R"({"version":2,"kind":"response","id":"1","ok":true,"result":{"sessions":[)"
              R"({"cols":80,"owner":null,"pid":42,"rows":24,"running":true,"session":"s-1","start_cwd":"/home/u"},)"
              R"({"cols":100,"owner":"w","pid":43,"rows":30,"running":true,"session":"s-2","start_cwd":null}]}})");
    EXPECT_EQ(body(Response{"2", true, open_result("s-1", 7), std::nullopt}),
              R"({"version":2,"kind":"response","id":"2","ok":true,"result":{"pid":7,"session":"s-1"}})");
}

TEST(PtyEvents, carry_the_session_and_escape_terminal_output) {
    EXPECT_EQ(body(pty::output_event("s-1", "\x1b[1mhi\tthere\r\n")),
              R"({"version":2,"kind":"event","event":"pty_output","data":{"data":"\u001b[1mhi\tthere\r\n","session":"s-1"}})");
    // The code is signed: -1 must leave as -1 and not wrap to a large number.
    EXPECT_EQ(body(pty::exit_event("s-1", -1)),
              R"({"version":2,"kind":"event","event":"pty_exit","data":{"code":-1,"session":"s-1"}})");
    EXPECT_EQ(body(pty::exit_event("s-1", 137)),
              R"({"version":2,"kind":"event","event":"pty_exit","data":{"code":137,"session":"s-1"}})");
}

}  // namespace
}  // namespace zuq_proto
