/*
 * Reduces a token list to one entry per content and per id, then indexes what is left by id, by
 * content and by first byte. The indexes hold positions in tokens_, and the lookups return
 * pointers into it, so a result lives no longer than this object.
 */
#include "platform/tokenizer/added_tokens.hpp"

#include <algorithm>

namespace zuq::tokenizer {

AddedTokens::AddedTokens(const std::vector<Token>& tokens) {
    std::unordered_map<std::string_view, std::size_t> lastByContent;
    std::unordered_map<int, std::size_t> lastById;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        lastByContent[tokens[i].content] = i;
        lastById[tokens[i].id] = i;
    }
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        // An entry must be the last one for both its content and its id. Of (A, 1), (A, 2), (B, 2)
        // only (B, 2) stays: the second A replaces the first, then loses id 2 to B. Empty contents
        // are dropped because content[0] is read below.
        if (!tokens[i].content.empty() && lastByContent[tokens[i].content] == i &&
            lastById[tokens[i].id] == i) {
            tokens_.push_back(tokens[i]);
        }
    }
    for (std::size_t i = 0; i < tokens_.size(); ++i) {
        byId_[tokens_[i].id] = i;
        byContent_[tokens_[i].content] = i;
        byFirstByte_[static_cast<unsigned char>(tokens_[i].content[0])].push_back(i);
    }
    for (auto& list : byFirstByte_) {
        std::stable_sort(list.begin(), list.end(), [&](std::size_t a, std::size_t b) {
            return tokens_[a].content.size() > tokens_[b].content.size();
        });
    }
}

// `at` must be less than text.size(). Each list is sorted longest first, so the first prefix that
// matches is the longest.
const AddedTokens::Token* AddedTokens::longestAt(std::string_view text, std::size_t at) const {
    for (const std::size_t i : byFirstByte_[static_cast<unsigned char>(text[at])]) {
        if (text.substr(at).starts_with(tokens_[i].content)) {
            return &tokens_[i];
        }
    }
    return nullptr;
}

const AddedTokens::Token* AddedTokens::byId(int id) const {
    const auto it = byId_.find(id);
    return it == byId_.end() ? nullptr : &tokens_[it->second];
}

const AddedTokens::Token* AddedTokens::byContent(std::string_view content) const {
    const auto it = byContent_.find(content);
    return it == byContent_.end() ? nullptr : &tokens_[it->second];
}

}  // namespace zuq::tokenizer
