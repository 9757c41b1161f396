// The adapters between the runtime and the tokenizer library, on the small tokenizer that the
// tests write.

#include "ai/service/tokenizer_bridge.hpp"

#include <gtest/gtest.h>

#include "platform/model_hub/hub_configuration.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tokenizer_fixture.hpp"

namespace zuq::test {
namespace {

using model_runtime::Error;
using model_runtime::Value;

// Expected answers come mostly from the library itself, loaded from the same folder, so the tests
// check that the bridge changes nothing rather than what the tokenizer computes.
class TokenizerBridgeTest : public ::testing::Test {
  protected:
    // The bridge's tokenizer and the library's own, built from the same folder.
    std::shared_ptr<const model_runtime::Tokenizer> bridged() {
        // The fixture is written out on each call. A test must therefore change `fixture` before
        // calling this, and call upstream() only afterwards, since that one just reads the folder.
        fixture.write(dir.path());
        auto built = ai::TokenizerLoaderBridge().load(dir.path());
        EXPECT_TRUE(built) << (built ? "" : built.error().description);
        return built ? *built : nullptr;
    }
    // The last argument asks for strict loading, as the bridge does; loads_in_strict_mode shows
    // the difference it makes.
    std::shared_ptr<const tokenizer::PretrainedTokenizer> upstream() {
        auto built =
            tokenizer::PretrainedTokenizer::fromFolder(dir.path(), hub::sharedDefault(), true);
        EXPECT_TRUE(built);
        return built ? *built : nullptr;
    }

    TempDir dir;
    TokenizerFixture fixture;
    const std::vector<Value> chat{{{"role", "system"}, {"content", "指示"}},
                                  {{"role", "user"}, {"content", "hello world"}}};
    const Value context{{"enable_thinking", false}};
};

TEST_F(TokenizerBridgeTest, every_operation_answers_as_the_library_does) {
    auto bridge = bridged();
    ASSERT_TRUE(bridge);
    auto library = upstream();
    ASSERT_TRUE(library);
    // No text at all, plain words, and special tokens around non-ASCII text, each with the flag
    // off and on.
    for (const std::string text : {"", "hello world", "<|im_start|>user\nこんにちは<|im_end|>"}) {
        SCOPED_TRACE(text);
        for (bool special : {false, true}) {
            const auto ids = bridge->encode(text, special);
            EXPECT_EQ(ids, library->encode(text, special));
            EXPECT_EQ(bridge->decode(ids, special), library->decode(ids, special));
        }
    }
    EXPECT_EQ(bridge->convertTokenToId("<|im_end|>"), TokenizerFixture::imEnd);
    // An unknown token and an id out of range answer with nothing rather than with the unknown
    // token or an error.
    EXPECT_EQ(bridge->convertTokenToId("no such token"), std::nullopt);
    EXPECT_EQ(bridge->convertIdToToken(TokenizerFixture::imStart), "<|im_start|>");
    EXPECT_EQ(bridge->convertIdToToken(-1), std::nullopt);
    EXPECT_EQ(bridge->bosToken(), library->bosToken());
    EXPECT_EQ(bridge->eosToken(), "<|im_end|>");
    EXPECT_EQ(bridge->unknownToken(), library->unknownToken());

    auto ids = bridge->applyChatTemplate(chat, std::nullopt, context);
    ASSERT_TRUE(ids) << ids.error().description;
    auto expected = library->applyChatTemplate(chat, std::nullopt, context);
    ASSERT_TRUE(expected);
    EXPECT_EQ(*ids, *expected);
}

TEST_F(TokenizerBridgeTest, missing_chat_template_becomes_the_runtimes_own_error) {
    // Taken out before bridged() writes the folder, so both loaders see a configuration without a
    // template.
    fixture.config.erase("chat_template");
    auto bridge = bridged();
    ASSERT_TRUE(bridge);
    auto ids = bridge->applyChatTemplate(chat, std::nullopt, context);
    ASSERT_FALSE(ids);
    // The kind is the runtime's, so its callers can branch on it without knowing the library; the
    // wording below stays the library's.
    EXPECT_EQ(ids.error().kind, Error::Kind::missingChatTemplate);
    auto library = upstream()->applyChatTemplate(chat, std::nullopt, context);
    ASSERT_FALSE(library);
    EXPECT_EQ(ids.error().description, library.error().description);
}

TEST_F(TokenizerBridgeTest, other_template_failures_pass_through_unchanged) {
    auto bridge = bridged();
    ASSERT_TRUE(bridge);
    // With this fixture, passing tools makes the template fail, while the same chat without tools
    // succeeds in the first test.
    const std::vector<Value> tools{{{"type", "function"}}};
    auto ids = bridge->applyChatTemplate(chat, tools, context);
    ASSERT_FALSE(ids);
    EXPECT_EQ(ids.error().kind, Error::Kind::tokenizer);
    auto library = upstream()->applyChatTemplate(chat, tools, context);
    ASSERT_FALSE(library);
    EXPECT_EQ(ids.error().description, library.error().description);
}

TEST_F(TokenizerBridgeTest, loading_failure_keeps_the_librarys_description) {
    fixture.write(dir.path());
    // The file is removed after the write, which is why this test does not use bridged(): that
    // would put it back.
    std::filesystem::remove(dir / "tokenizer.json");
    auto built = ai::TokenizerLoaderBridge().load(dir.path());
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind, Error::Kind::tokenizer);
    auto library =
        tokenizer::PretrainedTokenizer::fromFolder(dir.path(), hub::sharedDefault(), true);
    ASSERT_FALSE(library);
    EXPECT_EQ(built.error().description, library.error().description);
}

TEST_F(TokenizerBridgeTest, loads_in_strict_mode) {
    // A normalizer type that the library does not know. Loading leniently accepts it and loading
    // strictly refuses it, so the bridge's refusal below proves which mode it uses.
    fixture.tokenizer["normalizer"] = Value{{"type", "NoSuchNormalizer"}};
    fixture.write(dir.path());
    EXPECT_TRUE(
        tokenizer::PretrainedTokenizer::fromFolder(dir.path(), hub::sharedDefault(), false));
    EXPECT_FALSE(ai::TokenizerLoaderBridge().load(dir.path()));
}

}  // namespace
}  // namespace zuq::test
