/*
 * Checks the tokenizer from end to end by building it from files: the fixture holds the two JSON
 * documents, a test edits them in memory, and load() writes them out and reads them back through
 * fromFolder(). An edit therefore reaches only later loads. Expected ids rest on single-byte
 * tokens having the byte's value as their id, so 'h' or 0xC3 can stand for a token, while
 * fixture.id() looks up merged ones by plain text. Failures are told apart by their kind and by a
 * description that names the file at fault.
 */
#include "platform/tokenizer/tokenizer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "tests/support/temp_dir.hpp"
#include "tests/support/tokenizer_fixture.hpp"

namespace zuq::tokenizer {
namespace {

using test::TokenizerFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Kind = TokenizerError::Kind;

// A fixture folder, written once per test, and the tokenizer built from it.
class TokenizerTest : public ::testing::Test {
  protected:
    // Writes the fixture on every call, so a file removed or overwritten by hand is restored
    // first. Tests that need such a file to stay damaged call fromFolder() directly.
    std::expected<std::shared_ptr<const PretrainedTokenizer>, TokenizerError> load(
        bool strict = true) {
        fixture.write(dir.path());
        return PretrainedTokenizer::fromFolder(dir.path(), hub::sharedDefault(), strict);
    }
    // Fatal assertions need a function returning void, so a failed load is reported here and null
    // returned. Callers stop with ASSERT_TRUE before they use the pointer.
    std::shared_ptr<const PretrainedTokenizer> loaded() {
        auto tokenizer = load();
        EXPECT_TRUE(tokenizer.has_value()) << tokenizer.error().description;
        return tokenizer ? *tokenizer : nullptr;
    }
    // The counterpart of loaded(). If the load succeeds against expectation, a default error is
    // returned after the reported failure, so that error() is not read from a result holding a
    // value.
    TokenizerError loadError(bool strict = true) {
        auto tokenizer = load(strict);
        EXPECT_FALSE(tokenizer.has_value());
        return tokenizer ? TokenizerError{} : tokenizer.error();
    }

    test::TempDir dir;
    TokenizerFixture fixture;
};

TEST_F(TokenizerTest, decode_of_encode_gives_the_text_back) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    // The texts have to be in composed form already. The fixture's normalizer would compose
    // anything else, and decoding would then give back the composed text instead of the original.
    const std::string texts[] = {
        "",
        "Hello, world! It's the 1st test.",
        "the then thin aaaaaaa",
        "こんにちは、世界。今日はいい天気ですね",
        "👍🏽 family: 👨‍👩‍👧 flags 🇯🇵",
        "q\u0307 \u0915\u094d\u0937 \u0e01\u0e33",  // combining marks without a composed form
        "   leading and trailing   ",
        "line\n\n\nbreaks\r\n\ttabs \n \n",
        "0123456789 3.14159 1,000,000",
        "mixed<|im_end|>markers<think>\n\n</think>",
        "UPPER 'S 'LL don't",
        std::string("nul\0inside", 10),
    };
    for (const auto& text : texts) {
        const std::vector<int> ids = tokenizer->encode(text, false);
        // Passing false keeps special tokens in the output. With true the text holding <|im_end|>
        // would come back without that marker.
        EXPECT_EQ(tokenizer->decode(ids, false), text) << text;
    }
}

TEST_F(TokenizerTest, encode_merges_by_rank_within_the_pieces_of_the_split) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    const auto& f = fixture;
    struct Case {
        std::string text;
        std::vector<int> ids;
    };
    // Expected ids follow from the order of the fixture's merges, so reordering those changes the
    // cases. In "aaaaa" the pairs give "aa", "aa", "a" and then "aaaa", "a". In " thin" the pair "
    // t" ranks before "th", which leaves the "h" alone between " t" and "in".
    const Case cases[] = {
        // "h e" ranks before "t h": "t" + "he", not "th" + "e".
        {"the", {f.id("t"), f.id("he")}},
        {" the", {f.id(" the")}},
        // Merges apply left to right among equals, and merged symbols merge again.
        {"aaaaa", {f.id("aaaa"), f.id("a")}},
        // Digits are pieces of their own, so nothing merges across them.
        {"12", {f.id("1"), f.id("2")}},
        // The last space of a run goes with the word after it.
        {"x   the", {f.id("x"), f.id("  "), f.id(" the")}},
        {"a\n\nb", {f.id("a"), f.id("\n\n"), f.id("b")}},
        {"こ", {f.id("こ")}},
        {"in thin", {f.id("in"), f.id(" t"), f.id("h"), f.id("in")}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tokenizer->encode(c.text, false), c.ids) << c.text;
    }
}

TEST_F(TokenizerTest, byte_symbols_are_the_standard_table) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    // Bytes without a printable form are numbered upwards from U+0100. 0x00 to 0x20 take U+0100 to
    // U+0120, 0x7F to 0xA0 take U+0121 to U+0142, and 0xAD is the next one, U+0143. Printable
    // bytes such as 'A' and 0xFF stand for themselves.
    EXPECT_EQ(tokenizer->convertIdToToken(' '), "\u0120");
    EXPECT_EQ(tokenizer->convertIdToToken('\n'), "\u010a");
    EXPECT_EQ(tokenizer->convertIdToToken(0), "\u0100");
    EXPECT_EQ(tokenizer->convertIdToToken(0xAD), "\u0143");
    EXPECT_EQ(tokenizer->convertIdToToken(0xFF), "\u00ff");
    EXPECT_EQ(tokenizer->convertIdToToken('A'), "A");
}

TEST_F(TokenizerTest, nfc_composes_before_splitting) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    EXPECT_EQ(tokenizer->encode("e\u0301", false), tokenizer->encode("\u00e9", false));
    // Without the normalizer the two spellings stay different bytes, 65 CC 81 against C3 A9, so
    // their ids must differ. This shows that the equality above comes from composing.
    fixture.tokenizer["normalizer"] = nullptr;
    const auto plain = loaded();
    ASSERT_TRUE(plain);
    EXPECT_NE(plain->encode("e\u0301", false), plain->encode("\u00e9", false));
}

TEST_F(TokenizerTest, added_tokens_are_kept_whole_longest_first) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    const auto& f = fixture;
    // Markers are cut out before the text between them is split, so no merge reaches across their
    // edges.
    EXPECT_THAT(tokenizer->encode("<|im_start|>user\nthe<|im_end|>", false),
                ElementsAre(f.imStart, f.id("u"), f.id("s"), f.id("e"), f.id("r"), f.id("\n"),
                            f.id("t"), f.id("he"), f.imEnd));
    // The shorter "<|im" wins only where the longer markers do not fit.
    EXPECT_THAT(tokenizer->encode("<|im_end<|im_end|>", false),
                ElementsAre(f.imPrefix, f.id("_"), f.id("e"), f.id("n"), f.id("d"), f.imEnd));
    // A marker inside a word still splits it, and the word around it is encoded on its own.
    EXPECT_THAT(tokenizer->encode("th<think>e", false),
                ElementsAre(f.id("th"), f.thinkOpen, f.id("e")));
}

TEST_F(TokenizerTest, decode_skips_only_special_tokens_when_asked) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    const std::string text = "<|im_start|>assistant\n<think>\n\n</think>\n\nhi<|im_end|>";
    const auto ids = tokenizer->encode(text, false);
    EXPECT_EQ(tokenizer->decode(ids, false), text);
    // The think markers are added tokens but not special ones, so they stay. Of
    // "<|im_start|>assistant" the marker goes and the word remains.
    EXPECT_EQ(tokenizer->decode(ids, true), "assistant\n<think>\n\n</think>\n\nhi");
}

TEST_F(TokenizerTest, decode_repairs_broken_utf8_only_after_joining) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    // "é" is C3 A9: split across two tokens it still decodes whole.
    const std::vector<int> whole{0xC3, 0xA9};
    EXPECT_EQ(tokenizer->decode(whole, false), "\u00e9");
    // C3 opens a sequence of two bytes that the end of the text cuts short, which gives one
    // replacement character.
    const std::vector<int> cut{'a', 0xC3};
    EXPECT_EQ(tokenizer->decode(cut, false), "a\uFFFD");
    // FF cannot occur in UTF-8 and is replaced by itself. E3 81 is the start of a sequence of
    // three bytes that 'c' interrupts, and the two bytes together give one replacement character,
    // not two.
    const std::vector<int> stray{0xFF, 'b', 0xE3, 0x81, 'c'};
    EXPECT_EQ(tokenizer->decode(stray, false), "\uFFFDb\uFFFDc");
    // Invalid bytes in the input are encoded as bytes and come back repaired.
    EXPECT_EQ(tokenizer->decode(tokenizer->encode("x\xFFy", false), false), "x\uFFFDy");
    // Ids outside the vocabulary, above it or negative, are dropped without leaving a replacement
    // character.
    const std::vector<int> unknown{'o', 999, -1, 'k'};
    EXPECT_EQ(tokenizer->decode(unknown, false), "ok");
}

TEST_F(TokenizerTest, converts_between_tokens_and_ids) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    EXPECT_EQ(tokenizer->convertTokenToId("<|im_end|>"), TokenizerFixture::imEnd);
    // Tokens are looked up here as the vocabulary spells them, with U+0120 for the space, whereas
    // fixture.id() takes the plain text.
    EXPECT_EQ(tokenizer->convertTokenToId("\u0120the"), fixture.id(" the"));
    EXPECT_EQ(tokenizer->convertTokenToId("absent"), std::nullopt);
    EXPECT_EQ(tokenizer->convertTokenToId(""), std::nullopt);
    EXPECT_EQ(tokenizer->convertIdToToken(TokenizerFixture::thinkOpen), "<think>");
    EXPECT_EQ(tokenizer->convertIdToToken(fixture.id("he")), "he");
    EXPECT_EQ(tokenizer->convertIdToToken(999), std::nullopt);
    EXPECT_EQ(tokenizer->convertIdToToken(-1), std::nullopt);
}

TEST_F(TokenizerTest, special_tokens_come_from_texts_objects_and_null) {
    // A null entry means that there is no such token. Further down the same key is erased, and a
    // missing entry must give the same result.
    fixture.config["bos_token"] = nullptr;
    fixture.config["eos_token"] = "<|im_end|>";
    // In the object form the text is taken from "content".
    fixture.config["unk_token"] = {{"content", "<|endoftext|>"}, {"lstrip", false}};
    auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    EXPECT_EQ(tokenizer->bosToken(), std::nullopt);
    EXPECT_EQ(tokenizer->eosToken(), "<|im_end|>");
    EXPECT_EQ(tokenizer->unknownToken(), "<|endoftext|>");

    fixture.config.erase("bos_token");
    fixture.config["eos_token"] = {{"content", "<|endoftext|>"}};
    tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    EXPECT_EQ(tokenizer->bosToken(), std::nullopt);
    EXPECT_EQ(tokenizer->eosToken(), "<|endoftext|>");

    // A number is neither a text, an object nor null. It makes the whole load fail, and the
    // message names both the file and the key.
    fixture.config["eos_token"] = 7;
    const TokenizerError error = loadError();
    EXPECT_EQ(error.kind, Kind::badFormat);
    EXPECT_THAT(error.description, HasSubstr("tokenizer_config.json: eos_token"));
}

TEST_F(TokenizerTest, chat_format_without_thinking_has_its_exact_text) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    const std::vector<Value> messages{{{"role", "system"}, {"content", "You help."}},
                                      {{"role", "user"}, {"content", "日本語で the?"}}};
    // Switching thinking off does not leave the think block out: the reply is opened with an empty
    // one already closed, so the text goes on after it.
    const auto ids =
        tokenizer->applyChatTemplate(messages, std::nullopt, Value{{"enable_thinking", false}});
    ASSERT_TRUE(ids.has_value()) << ids.error().description;
    const std::string expected =
        "<|im_start|>system\nYou help.<|im_end|>\n<|im_start|>user\n日本語で the?<|im_end|>\n"
        "<|im_start|>assistant\n<think>\n\n</think>\n\n";
    EXPECT_EQ(tokenizer->decode(*ids, false), expected);
    // The chat must give the same ids as encoding its full text in one go, so the markers have to
    // become their single tokens and not a run of characters.
    EXPECT_EQ(*ids, tokenizer->encode(expected, false));
    EXPECT_EQ(ids->front(), TokenizerFixture::imStart);
    // The two messages are each closed by a marker. The assistant's turn at the end stays open, so
    // it adds none.
    EXPECT_EQ(std::count(ids->begin(), ids->end(), TokenizerFixture::imEnd), 2);
    EXPECT_EQ(std::count(ids->begin(), ids->end(), TokenizerFixture::thinkClose), 1);
}

TEST_F(TokenizerTest, chat_format_thinks_unless_thinking_is_switched_off) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    const std::vector<Value> messages{{{"role", "user"}, {"content", "hi"}},
                                      {{"role", "assistant"}, {"content", "hello"}},
                                      {{"role", "user"}, {"content", "again"}}};
    const std::string expected =
        "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\nhello<|im_end|>\n"
        "<|im_start|>user\nagain<|im_end|>\n<|im_start|>assistant\n";
    // No context, a context without the key and an explicit true must all give the same text,
    // which ends right after "assistant\n" with no think block.
    for (const std::optional<Value>& context :
         {std::optional<Value>{}, std::optional<Value>{Value::object()},
          std::optional<Value>{Value{{"enable_thinking", true}}}}) {
        const auto ids = tokenizer->applyChatTemplate(messages, std::nullopt, context);
        ASSERT_TRUE(ids.has_value());
        EXPECT_EQ(tokenizer->decode(*ids, false), expected);
    }
}

TEST_F(TokenizerTest, chat_format_refuses_malformed_messages_and_tools) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    // In order: not an object, no content, content that is a number, and a role that is null.
    const Value bad[] = {Value("text"), Value{{"role", "user"}},
                         Value{{"role", "user"}, {"content", 5}},
                         Value{{"role", nullptr}, {"content", "x"}}};
    for (const auto& message : bad) {
        // The messages are passed one at a time, so a bad one cannot hide behind the error of
        // another.
        const auto ids = tokenizer->applyChatTemplate({message}, std::nullopt, std::nullopt);
        ASSERT_FALSE(ids.has_value()) << message.dump();
        EXPECT_EQ(ids.error().kind, Kind::badFormat);
    }
    const std::vector<Value> tools{{{"type", "function"}}};
    // The message itself is valid here, so the refusal can come only from the tools. They count as
    // unsupported, not as badly formatted.
    const auto withTools = tokenizer->applyChatTemplate({Value{{"role", "user"}, {"content", "x"}}},
                                                        tools, std::nullopt);
    ASSERT_FALSE(withTools.has_value());
    EXPECT_EQ(withTools.error().kind, Kind::unsupported);
}

TEST_F(TokenizerTest, chat_template_may_come_from_its_own_file_and_must_exist) {
    fixture.config.erase("chat_template");
    const std::vector<Value> messages{{{"role", "user"}, {"content", "hi"}}};
    auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    // Loading succeeds without a template, even in strict mode. The lack is reported only when a
    // chat is to be formatted.
    const auto missing = tokenizer->applyChatTemplate(messages, std::nullopt, std::nullopt);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, Kind::missingChatTemplate);
    // The rest of the tokenizer works without one.
    EXPECT_EQ(tokenizer->decode(tokenizer->encode("hi", false), false), "hi");

    // load() writes the fixture into the same folder again and must leave this extra file in
    // place. The config still has no template, so the file is what makes the next call succeed.
    std::ofstream(dir / "chat_template.jinja") << "{{ messages }}";
    tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    EXPECT_TRUE(tokenizer->applyChatTemplate(messages, std::nullopt, std::nullopt).has_value());
}

TEST_F(TokenizerTest, merges_may_be_pairs_instead_of_strings) {
    const auto asStrings = loaded();
    ASSERT_TRUE(asStrings);
    // Rewrites the merges in place, for example "h e" to the pair "h" and "e". The text is copied
    // out before its entry is overwritten. The first plain space is the separator, because a space
    // within a symbol is spelled U+0120.
    for (auto& merge : fixture.tokenizer["model"]["merges"]) {
        const std::string text = merge;
        const auto space = text.find(' ');
        merge = Value::array({text.substr(0, space), text.substr(space + 1)});
    }
    const auto asPairs = loaded();
    ASSERT_TRUE(asPairs);
    for (const char* text : {"the", " the thin aaaaa", "こここ"}) {
        // The first tokenizer was built before the edit, so it still stands for the string form in
        // this comparison.
        EXPECT_EQ(asPairs->encode(text, false), asStrings->encode(text, false)) << text;
    }
}

TEST_F(TokenizerTest, add_special_tokens_follows_a_simple_template_processor) {
    auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    // The fixture as it stands adds no tokens around a text, so the flag makes no difference yet.
    EXPECT_EQ(tokenizer->encode("hi", true), tokenizer->encode("hi", false));

    // The template puts one marker before the sequence and one after it. "hi" then becomes four
    // ids, the start marker, 'h', 'i' and the end marker, but only when special tokens are asked
    // for.
    fixture.tokenizer["post_processor"] = {
        {"type", "TemplateProcessing"},
        {"single",
         {{{"SpecialToken", {{"id", "<|im_start|>"}, {"type_id", 0}}}},
          {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
          {{"SpecialToken", {{"id", "<|endoftext|>"}, {"type_id", 0}}}}}},
        {"special_tokens",
         {{"<|im_start|>", {{"id", "<|im_start|>"}, {"ids", {TokenizerFixture::imStart}}}},
          {"<|endoftext|>", {{"id", "<|endoftext|>"}, {"ids", {TokenizerFixture::endOfText}}}}}}};
    tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    EXPECT_THAT(tokenizer->encode("hi", true),
                ElementsAre(TokenizerFixture::imStart, 'h', 'i', TokenizerFixture::endOfText));
    EXPECT_THAT(tokenizer->encode("hi", false), ElementsAre('h', 'i'));
}

TEST_F(TokenizerTest, missing_files_are_named) {
    // Nothing has been written to the folder yet, so both files are absent and tokenizer.json is
    // the one that must be named. Removing an absent file is no error. Calling load() would write
    // the files and undo the test.
    std::filesystem::remove(dir / "tokenizer.json");
    auto tokenizer = PretrainedTokenizer::fromFolder(dir.path(), hub::sharedDefault(), true);
    ASSERT_FALSE(tokenizer.has_value());
    EXPECT_EQ(tokenizer.error().kind, Kind::missingFile);
    EXPECT_THAT(tokenizer.error().description, HasSubstr("tokenizer.json"));

    // Writes both files and takes one away, so that this time the config is the only one missing.
    fixture.write(dir.path());
    std::filesystem::remove(dir / "tokenizer_config.json");
    tokenizer = PretrainedTokenizer::fromFolder(dir.path(), hub::sharedDefault(), true);
    ASSERT_FALSE(tokenizer.has_value());
    EXPECT_EQ(tokenizer.error().kind, Kind::missingFile);
    EXPECT_THAT(tokenizer.error().description, HasSubstr("tokenizer_config.json"));
}

TEST_F(TokenizerTest, damaged_tokenizer_json_is_a_clear_format_error) {
    struct Case {
        const char* what;
        std::string content;  // replaces tokenizer.json when not empty
        std::function<void(Value&)> edit;
        const char* expected;
    };
    // Well-formed JSON, but 100000 levels deep. It has to end in a format error and not in an
    // exhausted stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    // This one is never closed, so it is not valid JSON either. The nesting must be noticed before
    // the missing end.
    const std::string deepInModel = R"({"model":)" + std::string(200000, '{') + "}";
    // The edits append to the fixture's lists, so the entry numbers in the expected texts, 11 for
    // merges and 6 for added tokens, shift when the fixture gains or loses entries. The id 1 << 40
    // does not fit the int that ids are kept in, and id 5 is already that of the byte 5.
    const Case cases[] = {
        {"not JSON", "{\"model\": [1, 2", nullptr, "tokenizer.json: not JSON"},
        {"deeply nested", deep, nullptr, "tokenizer.json: nested deeper"},
        {"deeply nested and cut off", deepInModel, nullptr, "tokenizer.json: nested deeper"},
        {"no model", "", [](Value& t) { t.erase("model"); }, "tokenizer.json: model"},
        {"merge of unknown symbols", "",
         [](Value& t) { t["model"]["merges"].push_back("x \u0120zz"); },
         "tokenizer.json: model.merges: entry 11 uses \"\u0120zz\""},
        {"merge result unknown", "", [](Value& t) { t["model"]["merges"].push_back("x y"); },
         "tokenizer.json: model.merges: entry 11 uses \"xy\""},
        {"merge without a space", "", [](Value& t) { t["model"]["merges"].push_back("xy"); },
         "tokenizer.json: model.merges: entry 11"},
        {"vocab id not a number", "", [](Value& t) { t["model"]["vocab"]["zz"] = "7"; },
         "tokenizer.json: model.vocab: \"zz\""},
        {"vocab id too large", "", [](Value& t) { t["model"]["vocab"]["zz"] = 1LL << 40; },
         "tokenizer.json: model.vocab: \"zz\""},
        {"two tokens share an id", "", [](Value& t) { t["model"]["vocab"]["zz"] = 5; },
         "share id 5"},
        {"added token without id", "",
         [](Value& t) {
             t["added_tokens"].push_back({{"content", "<x>"}});
         },
         "tokenizer.json: added_tokens: entry 6"},
        {"not an object", "[]", nullptr, "tokenizer.json: not an object"},
    };
    for (const auto& c : cases) {
        // Each case edits its own copy, so the damage of one does not carry over into the next.
        TokenizerFixture variant = fixture;
        if (c.edit) {
            c.edit(variant.tokenizer);
        }
        variant.write(dir.path());
        // Replaces tokenizer.json after the write, so the config beside it stays intact and cannot
        // be the cause of the error.
        if (!c.content.empty()) {
            std::ofstream(dir / "tokenizer.json") << c.content;
        }
        // Loaded without strict mode on purpose: leniency covers features that are not supported,
        // not damaged data.
        const auto tokenizer =
            PretrainedTokenizer::fromFolder(dir.path(), hub::sharedDefault(), false);
        ASSERT_FALSE(tokenizer.has_value()) << c.what;
        EXPECT_EQ(tokenizer.error().kind, Kind::badFormat) << c.what;
        EXPECT_THAT(tokenizer.error().description, HasSubstr(c.expected)) << c.what;
    }
}

TEST_F(TokenizerTest, strict_mode_refuses_what_it_cannot_honour) {
    struct Case {
        const char* what;
        std::function<void(Value&)> edit;
    };
    // Apart from the regex these are well-formed settings that ask for something the tokenizer
    // does not do. Ignoring them would give other ids without a word, so strict mode has to refuse
    // them.
    const Case cases[] = {
        {"model type", [](Value& t) { t["model"]["type"] = "WordPiece"; }},
        {"pre-tokenizer kind",
         [](Value& t) {
             t["pre_tokenizer"]["pretokenizers"][1] = {{"type", "Whitespace"}};
         }},
        {"unreadable regex",
         [](Value& t) { t["pre_tokenizer"]["pretokenizers"][0]["pattern"]["Regex"] = "(\\p{Zz"; }},
        {"split behaviour",
         [](Value& t) { t["pre_tokenizer"]["pretokenizers"][0]["behavior"] = "Removed"; }},
        {"inverted split",
         [](Value& t) { t["pre_tokenizer"]["pretokenizers"][0]["invert"] = true; }},
        {"decoder kind",
         [](Value& t) {
             t["decoder"] = {{"type", "WordPiece"}};
         }},
        {"normalizer kind",
         [](Value& t) {
             t["normalizer"] = {{"type", "Lowercase"}};
         }},
        {"byte fallback", [](Value& t) { t["model"]["byte_fallback"] = true; }},
    };
    for (const auto& c : cases) {
        TokenizerFixture variant = fixture;
        c.edit(variant.tokenizer);
        variant.write(dir.path());
        const auto strict = PretrainedTokenizer::fromFolder(dir.path(), hub::sharedDefault(), true);
        ASSERT_FALSE(strict.has_value()) << c.what;
        // The unclosed regex counts as unsupported too, not as a format error, which is what lets
        // the lenient load below get past it.
        EXPECT_EQ(strict.error().kind, Kind::unsupported) << c.what;
        EXPECT_THAT(strict.error().description, HasSubstr("tokenizer.json")) << c.what;
        // The model type is not tried leniently. In the other cases the lenient load must succeed
        // and give a tokenizer that still encodes, though its ids are not compared with anything.
        if (std::string_view(c.what) != "model type") {
            const auto lenient =
                PretrainedTokenizer::fromFolder(dir.path(), hub::sharedDefault(), false);
            ASSERT_TRUE(lenient.has_value()) << c.what << ": " << lenient.error().description;
            EXPECT_FALSE((*lenient)->encode("the", false).empty()) << c.what;
        }
    }
}

TEST_F(TokenizerTest, byte_level_alone_splits_with_its_own_pattern) {
    // Replaces the fixture's sequence of pre-tokenizers by the byte-level one alone, which then
    // has to do the splitting itself because use_regex is set.
    fixture.tokenizer["pre_tokenizer"] = {
        {"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", true}};
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    EXPECT_THAT(tokenizer->encode("x the", false), ElementsAre('x', fixture.id(" the")));
    // Without any split, "x" and " the" would share a piece and " t" would never meet "he".
    fixture.tokenizer["pre_tokenizer"] = nullptr;
    const auto unsplit = loaded();
    ASSERT_TRUE(unsplit);
    // The ids are left open without a split. Decoding joins the bytes in order, so the text must
    // come back all the same.
    EXPECT_EQ(unsplit->decode(unsplit->encode("x the", false), false), "x the");
}

TEST_F(TokenizerTest, a_huge_text_without_spaces_encodes_without_blowing_up) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    std::string mixed;
    const std::string unit = "東京abc123,.!?のthe";
    // Whole units of 22 bytes are appended, so no character is cut in two. The loop ends at 476626
    // units, 12 bytes past 10 MiB.
    while (mixed.size() < 10 * 1024 * 1024) {
        mixed += unit;
    }
    const auto ids = tokenizer->encode(mixed, false);
    EXPECT_EQ(tokenizer->decode(ids, false), mixed);
}

TEST_F(TokenizerTest, long_runs_of_one_character_encode_without_blowing_up) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    // One giant piece that merges, one of white space, a million pieces, and 100000 markers.
    for (const char* c : {"a", " ", "1", "<|im_end|>"}) {
        std::string run;
        while (run.size() < 1024 * 1024) {
            run += c;
        }
        // Work that grows with the square of the length would make a run of 1 MiB take far too
        // long, so these runs also guard the running time.
        const auto runIds = tokenizer->encode(run, false);
        EXPECT_EQ(tokenizer->decode(runIds, false), run) << c;
        if (std::string_view(c) == "a") {
            // "aaaa" is the longest merge of this letter. The 1048576 letters divide by 4 without
            // a rest and give 262144 ids.
            EXPECT_EQ(runIds.size(), run.size() / 4);
        } else if (std::string_view(c) == "<|im_end|>") {
            // The marker has 10 bytes. The loop stops after 104858 of them, at 1048580 bytes, and
            // each must be a single id.
            EXPECT_EQ(runIds.size(), run.size() / 10);
        }
    }
}

TEST_F(TokenizerTest, one_tokenizer_serves_many_threads_at_once) {
    const auto tokenizer = loaded();
    ASSERT_TRUE(tokenizer);
    const std::string texts[] = {"the thin aaaa", "こんにちは<|im_end|>", " 123\n\n x",
                                 "👍🏽!"};
    // Worked out on one thread before the others start and only read afterwards, so the threads
    // can share it without a lock.
    std::vector<std::vector<int>> expected;
    for (const auto& text : texts) {
        expected.push_back(tokenizer->encode(text, false));
    }
    const std::vector<Value> messages{{{"role", "user"}, {"content", "hi"}}};
    std::vector<std::thread> threads;
    // The threads just count, and the one expectation is checked after they have all been joined.
    std::atomic<int> mismatches = 0;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Threads start at different texts and move on by one each round: thread 0 begins
                // with text 0, thread 1 with text 1, and thread 5 with text 1 again. Different and
                // equal texts are thus encoded at the same time.
                const std::size_t k = static_cast<std::size_t>(t + i) % std::size(texts);
                const auto ids = tokenizer->encode(texts[k], false);
                if (ids != expected[k] || tokenizer->decode(ids, false) != texts[k] ||
                    !tokenizer->applyChatTemplate(messages, std::nullopt, std::nullopt)) {
                    ++mismatches;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace zuq::tokenizer
