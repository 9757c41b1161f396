#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/model_hub/hub_configuration.hpp"
#include "platform/tokenizer/added_tokens.hpp"
#include "platform/tokenizer/bpe.hpp"
#include "platform/tokenizer/error.hpp"
#include "platform/tokenizer/regex_split.hpp"

namespace zuq::tokenizer {

// A message is an object {"role": ..., "content": ...}; the additional context an object.
using Value = nlohmann::json;

// A byte-level BPE tokenizer built from a local model folder. Immutable once built: every
// operation may be called from several threads at once.
class PretrainedTokenizer {
  public:
    // Builds the tokenizer from a local model folder: tokenizer.json, tokenizer_config.json and
    // an optional chat_template.jinja. The hub configuration is accepted for the loader's sake; a
    // local folder never needs the hub. strict: unknown model types, unreadable regexes and
    // unknown normalizer, pre-tokenizer and decoder kinds fail (unsupported) instead of being
    // skipped. A missing or unreadable file is missingFile, a damaged one badFormat.
    static std::expected<std::shared_ptr<const PretrainedTokenizer>, TokenizerError> fromFolder(
        const std::filesystem::path& folder, const hub::HubConfiguration& hub, bool strict);

    // The ids of a text. Added tokens (the chat markers among them) are found first, longest
    // first, and never split; the rest is normalized, split by the pre-tokenizer and merged.
    // addSpecialTokens: wrap the ids as the post-processor says (this model family adds none).
    std::vector<int> encode(std::string_view text, bool addSpecialTokens) const;

    // The text of ids; ids outside the vocabulary are left out. Bytes that do not form valid
    // UTF-8 once all tokens are joined come back as U+FFFD. decode(encode(t)) == t for any valid
    // UTF-8 text that the normalizer leaves as it is.
    std::string decode(std::span<const int> ids, bool skipSpecialTokens) const;

    std::optional<int> convertTokenToId(std::string_view token) const;
    std::optional<std::string> convertIdToToken(int id) const;
    std::optional<std::string> bosToken() const { return bos_; }
    std::optional<std::string> eosToken() const { return eos_; }
    std::optional<std::string> unknownToken() const { return unknown_; }

    // Applies the model family's chat format (see chat_format.hpp) and encodes the result (special
    // tokens in the text map to their ids). Fails with missingChatTemplate when the folder has no
    // chat template, badFormat for a message that is not an object with string "role" and
    // "content", unsupported when tools are given.
    std::expected<std::vector<int>, TokenizerError> applyChatTemplate(
        const std::vector<Value>& messages, const std::optional<std::vector<Value>>& tools,
        const std::optional<Value>& additionalContext) const;

  private:
    // One step of the pre-tokenizer: a split, or a space put in front of a piece that lacks one.
    struct PreTokenizerStep {
        std::optional<RegexSplit> split;
    };
    enum class Decoder { byteLevel, plain };

    PretrainedTokenizer() = default;

    std::expected<void, TokenizerError> readPipeline(const Value& json, bool strict);
    std::expected<void, TokenizerError> readPreTokenizer(const Value& json, bool strict);
    void readPostProcessor(const Value& json);
    struct EncodeState;
    void encodeSegment(std::string_view text, EncodeState& state, std::vector<int>& out) const;
    void preTokenize(std::string_view text, std::size_t step,
                     const std::function<void(std::string_view)>& emit) const;

    Bpe bpe_;
    AddedTokens added_;
    bool nfc_ = false;
    std::vector<PreTokenizerStep>
        preTokenizer_;  // applied in order, each to the pieces of the last
    Decoder decoder_ = Decoder::plain;
    std::vector<int> prefixIds_;  // what addSpecialTokens puts before and after the text
    std::vector<int> suffixIds_;
    std::optional<std::string> bos_;
    std::optional<std::string> eos_;
    std::optional<std::string> unknown_;
    bool hasChatTemplate_ = false;
};

}  // namespace zuq::tokenizer
