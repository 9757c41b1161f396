#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/tokenizer/string_map.hpp"

namespace zuq::tokenizer {

// The tokens added on top of the model's vocabulary (the chat markers and the like). They are
// found in a text before anything else and never split. Immutable once built.
class AddedTokens {
  public:
    struct Token {
        std::string content;
        int id;
        bool special;  // skipped by decode when asked
    };

    AddedTokens() = default;
    // Of two tokens with the same content or the same id, the later one is kept.
    explicit AddedTokens(const std::vector<Token>& tokens);

    // The longest added token that starts at `text[at]`, if any.
    const Token* longestAt(std::string_view text, std::size_t at) const;

    const Token* byId(int id) const;
    const Token* byContent(std::string_view content) const;
    bool empty() const { return tokens_.empty(); }

  private:
    std::vector<Token> tokens_;
    std::unordered_map<int, std::size_t> byId_;
    StringMap<std::size_t> byContent_;
    // Indexes into tokens_ by the first byte of the content, longest content first.
    std::array<std::vector<std::size_t>, 256> byFirstByte_;
};

}  // namespace zuq::tokenizer
