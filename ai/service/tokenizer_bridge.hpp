#pragma once

// The adapters between the language-model runtime and the tokenizer library: the runtime asks
// TokenizerLoaderBridge for a model folder's tokenizer and uses it through TokenizerBridge.

#include <memory>

#include "platform/model_runtime/tokenizer.hpp"
#include "platform/tokenizer/tokenizer.hpp"

namespace zuq::ai {

// The tokenizer library's tokenizer behind the runtime's interface. Every operation forwards to
// `upstream` unchanged, except that a missing chat template becomes the runtime's own
// missing-chat-template error.
class TokenizerBridge final : public model_runtime::Tokenizer {
  public:
    explicit TokenizerBridge(std::shared_ptr<const tokenizer::PretrainedTokenizer> upstream)
        : upstream(std::move(upstream)) {}

    std::vector<int> encode(std::string_view text, bool addSpecialTokens) const override;
    std::string decode(std::span<const int> ids, bool skipSpecialTokens) const override;
    std::optional<int> convertTokenToId(std::string_view token) const override;
    std::optional<std::string> convertIdToToken(int id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unknownToken() const override;
    std::expected<std::vector<int>, model_runtime::Error> applyChatTemplate(
        const std::vector<model_runtime::Value>& messages,
        const std::optional<std::vector<model_runtime::Value>>& tools,
        const std::optional<model_runtime::Value>& additionalContext) const override;

    const std::shared_ptr<const tokenizer::PretrainedTokenizer> upstream;
};

// Builds a model folder's tokenizer with the tokenizer library, strictly, handing it a copy of the
// model-hub client's shared default configuration. The library's failures keep their description.
class TokenizerLoaderBridge final : public model_runtime::TokenizerLoader {
  public:
    std::expected<std::shared_ptr<const model_runtime::Tokenizer>, model_runtime::Error> load(
        const std::filesystem::path& folder) const override;
};

}  // namespace zuq::ai
