#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/tokenizer/error.hpp"
#include "platform/tokenizer/string_map.hpp"

namespace zuq::tokenizer {

// A byte-level BPE model: the vocabulary and the ranked merges. Immutable once built, so that
// any number of threads may encode with it at once.
class Bpe {
  public:
    // Scratch space for encodePiece, reused across the pieces of one text.
    struct Workspace {
        struct Symbol {
            int id;
            int prev;
            int next;
        };
        std::vector<Symbol> symbols;
        std::vector<std::uint64_t> heap;  // candidate merges: rank << 32 | left symbol
        std::string spelled;
    };

    // Builds the model from tokenizer.json's "model" object. strict: settings this model does
    // not implement fail instead of being ignored.
    static std::expected<Bpe, TokenizerError> fromJson(const nlohmann::json& model, bool strict);

    // Appends the ids of one pre-tokenized piece (raw bytes). Time O(n log n) in its length.
    void encodePiece(std::string_view piece, Workspace& work, std::vector<int>& out) const;

    std::optional<int> idOf(std::string_view token) const;
    const std::string* tokenOf(int id) const;  // null for an id outside the vocabulary

  private:
    struct Merge {
        int rank;
        int merged;
    };

    const Merge* mergeOf(int left, int right) const;

    StringMap<int> vocab_;
    std::vector<std::string> tokens_;  // in the order read
    std::vector<int> tokenIndex_;      // by id: the index in tokens_, or -1 for a hole
    std::unordered_map<std::uint64_t, Merge> merges_;  // (left id, right id) -> rank, result
    std::array<int, 256> byteIds_{};                   // id of each byte's symbol, or -1
    int unknownId_ = -1;
    bool ignoreMerges_ = false;  // a piece found whole in the vocabulary is taken as it is
};

}  // namespace zuq::tokenizer
