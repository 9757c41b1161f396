/*
 * Adapts the tokenizer library to the runtime's interface. The loader builds a library tokenizer
 * from a folder and wraps it in a bridge, which then passes each call on to it. Both places that
 * can fail, loading and applying a chat template, send their errors through fromTokenizer, so the
 * runtime sees only its own error type.
 */
#include "ai/service/tokenizer_bridge.hpp"

#include "platform/model_hub/hub_configuration.hpp"

namespace zuq::ai {

namespace {

model_runtime::Error fromTokenizer(const tokenizer::TokenizerError& error) {
    using Kind = model_runtime::Error::Kind;
    // Only a missing chat template keeps a kind of its own; the other library errors become
    // Kind::tokenizer and differ by description alone.
    return model_runtime::Error{error.kind == tokenizer::TokenizerError::Kind::missingChatTemplate
                                    ? Kind::missingChatTemplate
                                    : Kind::tokenizer,
                                error.description};
}

}  // namespace

std::vector<int> TokenizerBridge::encode(std::string_view text, bool addSpecialTokens) const {
    // Like the other forwarding calls, this dereferences `upstream` without a check, so a bridge
    // must be built with a non-null pointer.
    return upstream->encode(text, addSpecialTokens);
}

std::string TokenizerBridge::decode(std::span<const int> ids, bool skipSpecialTokens) const {
    return upstream->decode(ids, skipSpecialTokens);
}

std::optional<int> TokenizerBridge::convertTokenToId(std::string_view token) const {
    return upstream->convertTokenToId(token);
}

std::optional<std::string> TokenizerBridge::convertIdToToken(int id) const {
    return upstream->convertIdToToken(id);
}

std::optional<std::string> TokenizerBridge::bosToken() const {
    return upstream->bosToken();
}

std::optional<std::string> TokenizerBridge::eosToken() const {
    return upstream->eosToken();
}

std::optional<std::string> TokenizerBridge::unknownToken() const {
    return upstream->unknownToken();
}

std::expected<std::vector<int>, model_runtime::Error> TokenizerBridge::applyChatTemplate(
    const std::vector<model_runtime::Value>& messages,
    const std::optional<std::vector<model_runtime::Value>>& tools,
    const std::optional<model_runtime::Value>& additionalContext) const {
    auto ids = upstream->applyChatTemplate(messages, tools, additionalContext);
    if (!ids) {
        return std::unexpected(fromTokenizer(ids.error()));
    }
    // Moves the ids out of the local result, which spares a copy of the whole vector.
    return std::move(*ids);
}

std::expected<std::shared_ptr<const model_runtime::Tokenizer>, model_runtime::Error>
TokenizerLoaderBridge::load(const std::filesystem::path& folder) const {
    const hub::HubConfiguration hub = hub::sharedDefault();
    auto built = tokenizer::PretrainedTokenizer::fromFolder(folder, hub, true);
    if (!built) {
        return std::unexpected(fromTokenizer(built.error()));
    }
    // The bridge takes over the loaded pointer and so keeps the library's tokenizer alive for as
    // long as the runtime holds the bridge.
    return std::make_shared<TokenizerBridge>(std::move(*built));
}

}  // namespace zuq::ai
