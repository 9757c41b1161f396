#pragma once

// What the language-model runtime needs from a tokenizer, and how it gets one for a model folder.
// The runtime knows no tokenizer library: whoever loads a model hands it a TokenizerLoader.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/model_runtime/error.hpp"

namespace zuq::model_runtime {

// A model's tokenizer. Implementations are immutable once built and safe to use from any thread.
class Tokenizer {
  public:
    virtual ~Tokenizer() = default;

    virtual std::vector<int> encode(std::string_view text, bool addSpecialTokens) const = 0;
    virtual std::string decode(std::span<const int> ids, bool skipSpecialTokens) const = 0;
    virtual std::optional<int> convertTokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> convertIdToToken(int id) const = 0;
    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    // The model's chat format applied to `messages` (objects with "role" and "content"), with
    // optional tool definitions and extra template context. A model without a chat template
    // fails with Error::Kind::missingChatTemplate.
    virtual std::expected<std::vector<int>, Error> applyChatTemplate(
        const std::vector<Value>& messages, const std::optional<std::vector<Value>>& tools,
        const std::optional<Value>& additionalContext) const = 0;
};

// Builds the tokenizer of a local model folder.
class TokenizerLoader {
  public:
    virtual ~TokenizerLoader() = default;
    virtual std::expected<std::shared_ptr<const Tokenizer>, Error> load(
        const std::filesystem::path& folder) const = 0;
};

}  // namespace zuq::model_runtime
