/*
 * Builds a byte-level BPE model from parsed JSON and turns pre-tokenized pieces into token ids.
 * Loading has a fixed order: the vocabulary first, then the merges and the unknown token, which
 * are resolved to ids through it, and last the byte table, which falls back to the unknown id.
 * Encoding gives each byte its id, then joins neighbours by merge rank, using a heap and a linked
 * list kept in the caller's Workspace. Encoding only reads the model, so threads can share it if
 * each brings its own Workspace.
 */
#include "platform/tokenizer/bpe.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/tokenizer/byte_level.hpp"

namespace zuq::tokenizer {

namespace {

// Ids above this are refused: a real vocabulary has a few hundred thousand entries, and the
// id table is sized by the largest id.
constexpr std::int64_t kMaxId = 1 << 24;

// Packs two ids into one map key with the left id in the high half: (1, 2) gives 0x100000002. The
// cast through uint32_t keeps a negative right id from sign-extending over the left half.
std::uint64_t pairKey(int left, int right) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
           static_cast<std::uint32_t>(right);
}

bool flag(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

bool isSetString(const nlohmann::json& model, const char* key) {
    const auto it = model.find(key);
    return it != model.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

// The two halves of one entry of "merges": "a b" or ["a", "b"].
std::optional<std::pair<std::string_view, std::string_view>> mergeHalves(
    const nlohmann::json& entry) {
    if (entry.is_string()) {
        const std::string_view s = entry.get_ref<const std::string&>();
        const auto space = s.find(' ');
        // Exactly one space is accepted, since a second would make the split ambiguous. A half may
        // be empty here, but fromJson then still requires the empty string to be in the
        // vocabulary.
        if (space == std::string_view::npos || s.find(' ', space + 1) != std::string_view::npos) {
            return std::nullopt;
        }
        return std::pair{s.substr(0, space), s.substr(space + 1)};
    }
    if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
        return std::pair<std::string_view, std::string_view>{
            entry[0].get_ref<const std::string&>(), entry[1].get_ref<const std::string&>()};
    }
    return std::nullopt;
}

}  // namespace

std::expected<Bpe, TokenizerError> Bpe::fromJson(const nlohmann::json& model, bool strict) {
    if (!model.is_object()) {
        return std::unexpected(badTokenizerJson("model: missing or not an object"));
    }
    if (const auto type = model.find("type"); type != model.end()) {
        if (!type->is_string()) {
            return std::unexpected(badTokenizerJson("model.type: not a string"));
        }
        if (*type != "BPE") {
            return std::unexpected(unsupportedInTokenizerJson(
                "model.type: \"" + type->get<std::string>() + "\" is not BPE"));
        }
    }
    if (strict) {
        for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
            if (isSetString(model, key)) {
                return std::unexpected(
                    unsupportedInTokenizerJson("model." + std::string(key) + ": not supported"));
            }
        }
        if (flag(model, "byte_fallback")) {
            return std::unexpected(
                unsupportedInTokenizerJson("model.byte_fallback: not supported"));
        }
    }

    Bpe bpe;
    const auto vocab = model.find("vocab");
    if (vocab == model.end() || !vocab->is_object()) {
        return std::unexpected(badTokenizerJson("model.vocab: missing or not an object"));
    }
    // The first pass checks every id and finds the largest, so that the id table can be sized
    // before it is filled. An empty vocabulary leaves -1 and gives a table of size 0.
    std::int64_t maxId = -1;
    for (const auto& [token, id] : vocab->items()) {
        if (!id.is_number_integer() || id.get<std::int64_t>() < 0 ||
            id.get<std::int64_t>() >= kMaxId) {
            return std::unexpected(
                badTokenizerJson("model.vocab: \"" + token + "\" has no valid id"));
        }
        maxId = std::max(maxId, id.get<std::int64_t>());
    }
    bpe.tokenIndex_.assign(static_cast<std::size_t>(maxId + 1), -1);
    bpe.tokens_.reserve(vocab->size());
    bpe.vocab_.reserve(vocab->size());
    for (const auto& [token, idValue] : vocab->items()) {
        const int id = idValue.get<int>();
        // Ids may have holes between them but may not be shared, because tokenOf can return only
        // one text per id.
        if (bpe.tokenIndex_[id] >= 0) {
            return std::unexpected(badTokenizerJson("model.vocab: \"" +
                                                    bpe.tokens_[bpe.tokenIndex_[id]] + "\" and \"" +
                                                    token + "\" share id " + std::to_string(id)));
        }
        bpe.tokenIndex_[id] = static_cast<int>(bpe.tokens_.size());
        bpe.tokens_.push_back(token);
        bpe.vocab_.emplace(token, id);
    }

    const auto merges = model.find("merges");
    if (merges == model.end() || !merges->is_array()) {
        return std::unexpected(badTokenizerJson("model.merges: missing or not an array"));
    }
    bpe.merges_.reserve(merges->size());
    int rank = 0;
    for (const auto& entry : *merges) {
        const auto halves = mergeHalves(entry);
        if (!halves) {
            return std::unexpected(badTokenizerJson("model.merges: entry " + std::to_string(rank) +
                                                    " is neither \"a b\" nor a pair of strings"));
        }
        const auto [left, right] = *halves;
        const std::string merged = std::string(left) + std::string(right);
        std::array<std::optional<int>, 3> ids;
        const std::array<std::string_view, 3> parts{left, right, merged};
        for (std::size_t i = 0; i < parts.size(); ++i) {
            // Both halves and their concatenation need ids, because the merge loop works on ids
            // alone and never looks up text.
            ids[i] = bpe.idOf(parts[i]);
            if (!ids[i]) {
                return std::unexpected(
                    badTokenizerJson("model.merges: entry " + std::to_string(rank) + " uses \"" +
                                     std::string(parts[i]) + "\", which is not in the vocabulary"));
            }
        }
        // A repeated pair keeps its first and lowest rank, yet the rank still advances. Ranks
        // therefore equal entry positions and no two pairs share one, which encodePiece relies on
        // to recognise outdated candidates.
        bpe.merges_.try_emplace(pairKey(*ids[0], *ids[1]), Merge{rank, *ids[2]});
        ++rank;
    }

    if (const auto unk = model.find("unk_token"); unk != model.end() && unk->is_string()) {
        const auto id = bpe.idOf(unk->get_ref<const std::string&>());
        if (!id) {
            return std::unexpected(badTokenizerJson("model.unk_token: not in the vocabulary"));
        }
        bpe.unknownId_ = *id;
    }
    bpe.ignoreMerges_ = flag(model, "ignore_merges");
    const auto& symbols = ByteLevel::symbols();
    for (std::size_t b = 0; b < 256; ++b) {
        // Without an unknown token, a byte whose symbol is not in the vocabulary gets -1, and
        // encodePiece leaves it out of the output.
        bpe.byteIds_[b] = bpe.idOf(symbols[b]).value_or(bpe.unknownId_);
    }
    return bpe;
}

std::optional<int> Bpe::idOf(std::string_view token) const {
    const auto it = vocab_.find(token);
    if (it == vocab_.end()) {
        return std::nullopt;
    }
    return it->second;
}

const std::string* Bpe::tokenOf(int id) const {
    if (id < 0 || static_cast<std::size_t>(id) >= tokenIndex_.size() || tokenIndex_[id] < 0) {
        return nullptr;
    }
    return &tokens_[tokenIndex_[id]];
}

const Bpe::Merge* Bpe::mergeOf(int left, int right) const {
    // A negative id marks a byte without a symbol or a symbol already merged away; neither may
    // take part in a merge.
    if (left < 0 || right < 0) {
        return nullptr;
    }
    const auto it = merges_.find(pairKey(left, right));
    return it == merges_.end() ? nullptr : &it->second;
}

void Bpe::encodePiece(std::string_view piece, Workspace& work, std::vector<int>& out) const {
    if (piece.empty()) {
        return;
    }
    if (piece.size() == 1) {
        if (const int id = byteIds_[static_cast<unsigned char>(piece[0])]; id >= 0) {
            out.push_back(id);
        }
        return;
    }
    if (ignoreMerges_) {
        // Vocabulary texts are spelled in the byte-level alphabet, so the raw bytes are translated
        // before the lookup. A piece that is not found whole goes on to the merges below.
        work.spelled.clear();
        for (const char c : piece) {
            work.spelled += ByteLevel::symbols()[static_cast<unsigned char>(c)];
        }
        if (const auto id = idOf(work.spelled)) {
            out.push_back(*id);
            return;
        }
    }

    // Start from one symbol per byte and repeatedly merge the adjacent pair of lowest rank,
    // leftmost first among equals. The heap holds candidates as (rank, left symbol) keys; a
    // candidate whose pair has changed since it was pushed no longer has that rank and is
    // dropped when it comes up (a rank belongs to exactly one pair of ids).
    auto& symbols = work.symbols;
    auto& heap = work.heap;
    const int n = static_cast<int>(piece.size());
    symbols.resize(n);
    heap.clear();
    for (int i = 0; i < n; ++i) {
        symbols[i] = {byteIds_[static_cast<unsigned char>(piece[i])], i - 1,
                      i + 1 < n ? i + 1 : -1};
    }
    // With the rank in the high half, plain integer order compares ranks first and positions
    // second: rank 3 at symbol 5 comes before rank 3 at symbol 9, and after rank 2 at any symbol.
    const auto key = [](int rank, int left) {
        return (static_cast<std::uint64_t>(rank) << 32) | static_cast<std::uint32_t>(left);
    };
    // The standard heap functions keep the largest element on top; std::greater reverses that, so
    // the lowest key is popped first.
    const std::greater<std::uint64_t> later;
    for (int i = 0; i + 1 < n; ++i) {
        if (const Merge* m = mergeOf(symbols[i].id, symbols[i + 1].id)) {
            heap.push_back(key(m->rank, i));
        }
    }
    std::make_heap(heap.begin(), heap.end(), later);
    const auto consider = [&](int left, int right) {
        if (left < 0 || right < 0) {
            return;
        }
        if (const Merge* m = mergeOf(symbols[left].id, symbols[right].id)) {
            heap.push_back(key(m->rank, left));
            std::push_heap(heap.begin(), heap.end(), later);
        }
    };
    constexpr int kGone = -2;
    // Suppose the only merges are "b c" (rank 0) and "a b" (rank 1). The piece "abc" starts with
    // both as candidates. Rank 0 at symbol 1 is popped first and makes "bc". Rank 1 at symbol 0
    // then finds the pair "a", "bc", which has no such rank, and is dropped. The result is "a",
    // "bc".
    while (!heap.empty()) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const int rank = static_cast<int>(heap.back() >> 32);
        const int at = static_cast<int>(heap.back() & 0xFFFFFFFF);
        heap.pop_back();
        auto& left = symbols[at];
        // The candidate is outdated if its left symbol was merged into a neighbour or has since
        // become the last one.
        if (left.id == kGone || left.next < 0) {
            continue;
        }
        auto& right = symbols[left.next];
        const Merge* m = mergeOf(left.id, right.id);
        if (m == nullptr || m->rank != rank) {
            continue;
        }
        // The left symbol takes the merged id and the right one is unlinked. Symbol 0 is thus
        // never removed, and the final walk can start from it.
        left.id = m->merged;
        right.id = kGone;
        left.next = right.next;
        if (left.next >= 0) {
            symbols[left.next].prev = at;
        }
        // Only the two pairs that touch the new symbol have changed, so only they need new
        // candidates.
        consider(left.prev, at);
        consider(at, left.next);
    }
    for (int i = 0; i >= 0; i = symbols[i].next) {
        // Merged-away symbols are no longer linked, so a negative id here is a byte that has no id
        // at all.
        if (symbols[i].id >= 0) {
            out.push_back(symbols[i].id);
        }
    }
}

}  // namespace zuq::tokenizer
