/*
 * Builds a BPE tokenizer from the JSON files of a model folder, then turns text into ids and ids
 * into text. Loading fills the vocabulary and the added tokens first, then the pipeline, because
 * the post-processor is checked against both. Encoding cuts the text at added tokens and sends
 * each stretch between them through normalization, the pre-tokenizer steps and the BPE merge, all
 * appending to one output vector. Whatever changes while encoding lives in an EncodeState made for
 * that call, so the tokenizer itself stays constant. Decoding joins the text of all ids and only
 * then repairs the UTF-8.
 */
#include "platform/tokenizer/tokenizer.hpp"

#include <unordered_map>

#include "base/utf8.hpp"
#include "platform/tokenizer/byte_level.hpp"
#include "platform/tokenizer/chat_format.hpp"
#include "platform/tokenizer/json_file.hpp"
#include "platform/tokenizer/nfc.hpp"

namespace zuq::tokenizer {

namespace {

// The split of the byte-level pre-tokenizer when it does its own splitting.
constexpr std::string_view kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

TokenizerError error(TokenizerError::Kind kind, std::string description) {
    return {kind, std::move(description)};
}

// An absent key counts the same as an explicit null, so readPipeline leaves that stage at its
// default in both cases.
bool isNull(const Value& json, const char* key) {
    const auto it = json.find(key);
    return it == json.end() || it->is_null();
}

// Yields an empty string when the value is not an object or has no text "type". Callers compare
// the result with the kinds they know, so such a value ends up in their branch for unsupported
// kinds.
std::string typeOf(const Value& json) {
    const auto it = json.is_object() ? json.find("type") : json.end();
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A value of the wrong type is not an error: the text "false" gives the fallback just as a missing
// key does.
bool flag(const Value& json, const char* key, bool fallback) {
    const auto it = json.find(key);
    return it != json.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// A special token of tokenizer_config.json: a text, an object with "content", or null.
std::expected<std::optional<std::string>, TokenizerError> configToken(const Value& config,
                                                                      const char* key) {
    const auto it = config.find(key);
    // Absent and null are successes holding no token; only a value of another shape is an error.
    // An object without a text "content" falls through to that error.
    if (it == config.end() || it->is_null()) {
        return std::nullopt;
    }
    if (it->is_string()) {
        return it->get<std::string>();
    }
    if (it->is_object()) {
        const auto content = it->find("content");
        if (content != it->end() && content->is_string()) {
            return content->get<std::string>();
        }
    }
    return std::unexpected(error(TokenizerError::Kind::badFormat,
                                 std::string("tokenizer_config.json: ") + key +
                                     ": neither a text, an object with \"content\", nor null"));
}

bool hasTemplate(const Value& config, const std::filesystem::path& folder) {
    const auto it = config.find("chat_template");
    // An empty text or an empty array does not count as a template, so the search goes on to the
    // separate file.
    if (it != config.end() && ((it->is_string() && !it->get_ref<const std::string&>().empty()) ||
                               (it->is_array() && !it->empty()))) {
        return true;
    }
    // The overload with an error code does not throw: a path that cannot be examined simply reads
    // as no template.
    std::error_code ec;
    return std::filesystem::is_regular_file(folder / "chat_template.jinja", ec);
}

std::expected<std::vector<AddedTokens::Token>, TokenizerError> readAddedTokens(const Value& json) {
    std::vector<AddedTokens::Token> tokens;
    const auto list = json.find("added_tokens");
    if (list == json.end() || list->is_null()) {
        return tokens;
    }
    if (!list->is_array()) {
        return std::unexpected(badTokenizerJson("added_tokens: not an array"));
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        const auto& entry = (*list)[i];
        const auto id = entry.is_object() ? entry.find("id") : entry.end();
        const auto content = entry.is_object() ? entry.find("content") : entry.end();
        // The order of the tests matters: entry must be known to be an object, and each iterator
        // to be valid, before it is dereferenced. The id is read as 64 bits and held to 0 to
        // INT32_MAX, so the narrowing to int below loses nothing; 2147483648 is refused here
        // rather than wrapping to a negative id.
        if (!entry.is_object() || id == entry.end() || !id->is_number_integer() ||
            id->get<std::int64_t>() < 0 || id->get<std::int64_t>() > INT32_MAX ||
            content == entry.end() || !content->is_string()) {
            return std::unexpected(badTokenizerJson("added_tokens: entry " + std::to_string(i) +
                                                    " lacks a valid \"id\" or \"content\""));
        }
        tokens.push_back(
            {content->get<std::string>(), id->get<int>(), flag(entry, "special", false)});
    }
    return tokens;
}

}  // namespace

// Both JSON files must be readable and hold an object, even if tokenizer_config.json names no
// special token. Each failure returns at once and the half-built tokenizer is dropped with its
// pointer, so a caller gets either a complete tokenizer or an error.
std::expected<std::shared_ptr<const PretrainedTokenizer>, TokenizerError>
PretrainedTokenizer::fromFolder(const std::filesystem::path& folder,
                                const hub::HubConfiguration& /*hub*/, bool strict) {
    auto json = readJsonFile(folder / "tokenizer.json");
    if (!json) {
        return std::unexpected(json.error());
    }
    auto config = readJsonFile(folder / "tokenizer_config.json");
    if (!config) {
        return std::unexpected(config.error());
    }
    if (!json->is_object()) {
        return std::unexpected(badTokenizerJson("not an object"));
    }
    if (!config->is_object()) {
        return std::unexpected(
            error(TokenizerError::Kind::badFormat, "tokenizer_config.json: not an object"));
    }

    // The constructor is private, which std::make_shared could not reach, hence the plain new. The
    // pointer becomes one to const on return, after which nothing can alter the fields.
    std::shared_ptr<PretrainedTokenizer> tokenizer(new PretrainedTokenizer());
    const auto model = json->find("model");
    if (model == json->end()) {
        return std::unexpected(badTokenizerJson("model: missing"));
    }
    auto bpe = Bpe::fromJson(*model, strict);
    if (!bpe) {
        return std::unexpected(bpe.error());
    }
    tokenizer->bpe_ = std::move(*bpe);
    auto added = readAddedTokens(*json);
    if (!added) {
        return std::unexpected(added.error());
    }
    tokenizer->added_ = AddedTokens(*added);
    // This has to follow the setting of bpe_ and added_: readPostProcessor calls convertIdToToken,
    // which looks in both, and against empty tables it would discard every template that names an
    // id.
    if (auto read = tokenizer->readPipeline(*json, strict); !read) {
        return std::unexpected(read.error());
    }

    // Pairs each key with the member it fills, so the three tokens share one reading and error
    // path.
    for (const auto& [key, field] : {std::pair{"bos_token", &PretrainedTokenizer::bos_},
                                     std::pair{"eos_token", &PretrainedTokenizer::eos_},
                                     std::pair{"unk_token", &PretrainedTokenizer::unknown_}}) {
        auto token = configToken(*config, key);
        if (!token) {
            return std::unexpected(token.error());
        }
        (*tokenizer).*field = std::move(*token);
    }
    tokenizer->hasChatTemplate_ = hasTemplate(*config, folder);
    return tokenizer;
}

std::expected<void, TokenizerError> PretrainedTokenizer::readPipeline(const Value& json,
                                                                      bool strict) {
    if (!isNull(json, "normalizer")) {
        // Indexing a const JSON object requires the key to exist, which the isNull test has just
        // established; the same holds for the stages below.
        const Value& normalizer = json["normalizer"];
        const std::string type = typeOf(normalizer);
        // A single normalizer is handled as a list of one. A Sequence without a "normalizers"
        // array stays in the list as itself and so counts as unsupported, while one with an empty
        // array leaves no parts and passes even when strict.
        std::vector<const Value*> parts{&normalizer};
        if (type == "Sequence" && normalizer.contains("normalizers") &&
            normalizer["normalizers"].is_array()) {
            parts.clear();
            for (const auto& part : normalizer["normalizers"]) {
                parts.push_back(&part);
            }
        }
        for (const Value* part : parts) {
            if (typeOf(*part) == "NFC") {
                nfc_ = true;
            } else if (strict) {
                return std::unexpected(unsupportedInTokenizerJson("normalizer: \"" + typeOf(*part) +
                                                                  "\" is not supported"));
            }
        }
    }

    if (!isNull(json, "pre_tokenizer")) {
        if (auto read = readPreTokenizer(json["pre_tokenizer"], strict); !read) {
            return read;
        }
    }

    if (!isNull(json, "decoder")) {
        const Value& decoder = json["decoder"];
        if (typeOf(decoder) == "ByteLevel") {
            // Without this the decoder stays plain, and decode joins token texts as they stand
            // instead of mapping them back to bytes.
            decoder_ = Decoder::byteLevel;
        } else if (strict) {
            return std::unexpected(unsupportedInTokenizerJson("decoder: \"" + typeOf(decoder) +
                                                              "\" is not supported"));
        }
    }

    if (!isNull(json, "post_processor")) {
        // Takes no strict flag and reports nothing: a post-processor that cannot be used leaves
        // the prefix and suffix empty.
        readPostProcessor(json["post_processor"]);
    }
    return {};
}

// Appends steps to preTokenizer_ in the order of the file. A Sequence calls this method for each
// part, so nested sequences flatten into one list. When not strict, an unsupported part adds no
// step and the others still apply.
std::expected<void, TokenizerError> PretrainedTokenizer::readPreTokenizer(const Value& json,
                                                                          bool strict) {
    const std::string type = typeOf(json);
    if (type == "Sequence") {
        const auto parts = json.find("pretokenizers");
        if (parts == json.end() || !parts->is_array()) {
            return std::unexpected(
                badTokenizerJson("pre_tokenizer: a Sequence without \"pretokenizers\""));
        }
        for (const auto& part : *parts) {
            if (auto read = readPreTokenizer(part, strict); !read) {
                return read;
            }
        }
        return {};
    }
    if (type == "ByteLevel") {
        // The space step must come before the regex step, so that the first word is split with its
        // space: "hello world" becomes " hello world", then " hello" and " world". Both options
        // count as true when absent.
        if (flag(json, "add_prefix_space", true)) {
            preTokenizer_.push_back({std::nullopt});
        }
        if (flag(json, "use_regex", true)) {
            preTokenizer_.push_back({RegexSplit::compile(kByteLevelPattern, false).value()});
        }
        return {};
    }
    if (type == "Split") {
        const auto pattern = json.find("pattern");
        const Value* regex = nullptr;
        const Value* literal = nullptr;
        if (pattern != json.end() && pattern->is_object()) {
            if (const auto it = pattern->find("Regex"); it != pattern->end() && it->is_string()) {
                regex = &*it;
            } else if (const auto it2 = pattern->find("String");
                       it2 != pattern->end() && it2->is_string()) {
                literal = &*it2;
            }
        }
        if (regex == nullptr && literal == nullptr) {
            return std::unexpected(badTokenizerJson(
                "pre_tokenizer: a Split without a \"Regex\" or \"String\" pattern"));
        }
        const auto behavior = json.find("behavior");
        const bool isolated = behavior != json.end() && *behavior == "Isolated";
        // Isolated means that the matches and the stretches between them are all kept as separate
        // pieces, which is what RegexSplit emits. Other behaviors would need pieces dropped or
        // joined, so they are refused or skipped.
        if (!isolated || flag(json, "invert", false)) {
            if (strict) {
                return std::unexpected(unsupportedInTokenizerJson(
                    "pre_tokenizer: only Split with behavior \"Isolated\" and invert false "
                    "is supported"));
            }
            return {};
        }
        const std::string& text =
            (regex != nullptr ? regex : literal)->get_ref<const std::string&>();
        // The second argument decides how the text is read: a "String" pattern such as "." cuts at
        // dots, whereas the same text under "Regex" is an expression.
        auto split = RegexSplit::compile(text, literal != nullptr);
        if (!split) {
            if (strict) {
                return std::unexpected(unsupportedInTokenizerJson(
                    "pre_tokenizer: the Split pattern cannot be read: " + split.error()));
            }
            return {};
        }
        preTokenizer_.push_back({std::move(*split)});
        return {};
    }
    if (strict) {
        return std::unexpected(
            unsupportedInTokenizerJson("pre_tokenizer: \"" + type + "\" is not supported"));
    }
    return {};
}

// Only the simple form of TemplateProcessing is honoured: fixed special tokens around the single
// sequence. Anything else adds nothing.
void PretrainedTokenizer::readPostProcessor(const Value& json) {
    const std::string type = typeOf(json);
    if (type == "Sequence") {
        const auto parts = json.find("processors");
        if (parts != json.end() && parts->is_array()) {
            // If several parts hold a usable template, the last one wins, since each replaces both
            // id lists.
            for (const auto& part : *parts) {
                readPostProcessor(part);
            }
        }
        return;
    }
    if (type != "TemplateProcessing") {
        return;
    }
    const auto single = json.find("single");
    const auto specials = json.find("special_tokens");
    if (single == json.end() || !single->is_array() || specials == json.end() ||
        !specials->is_object()) {
        return;
    }
    // The ids are gathered in locals, so that any early return below leaves the members as they
    // were and a half-read template is never applied.
    std::vector<int> prefix;
    std::vector<int> suffix;
    // Decides the side an id belongs to. For a special token with id 1, the sequence, then one
    // with id 2, the prefix becomes {1} and the suffix {2}.
    bool sequenceSeen = false;
    for (const auto& item : *single) {
        if (item.contains("Sequence")) {
            if (sequenceSeen) {
                return;
            }
            sequenceSeen = true;
            continue;
        }
        const auto special = item.find("SpecialToken");
        if (special == item.end() || !special->is_object() || !special->contains("id") ||
            !(*special)["id"].is_string()) {
            return;
        }
        const auto entry = specials->find((*special)["id"].get<std::string>());
        if (entry == specials->end() || !entry->is_object() || !entry->contains("ids") ||
            !(*entry)["ids"].is_array()) {
            return;
        }
        for (const auto& id : (*entry)["ids"]) {
            // An id that neither the added tokens nor the vocabulary knows discards the whole
            // template, so encode cannot add an id that decode would leave out.
            if (!id.is_number_integer() || !convertIdToToken(id.get<int>())) {
                return;
            }
            (sequenceSeen ? suffix : prefix).push_back(id.get<int>());
        }
    }
    // A template that never mentions the sequence has no before or after, so it is ignored.
    if (sequenceSeen) {
        prefixIds_ = std::move(prefix);
        suffixIds_ = std::move(suffix);
    }
}

// Runs the steps from `step` on, by recursion: each piece goes through all later steps before the
// next piece is cut, so pieces reach `emit` in text order. A piece is valid only during the call
// to `emit`, since it may point into a temporary string.
void PretrainedTokenizer::preTokenize(std::string_view text, std::size_t step,
                                      const std::function<void(std::string_view)>& emit) const {
    if (step == preTokenizer_.size()) {
        emit(text);
        return;
    }
    const auto& split = preTokenizer_[step].split;
    if (split) {
        split->split(text, [&](std::string_view piece) { preTokenize(piece, step + 1, emit); });
    } else if (!text.starts_with(' ')) {
        // This string dies when the call returns, and the pieces cut from it with it. That is why
        // encodeSegment checks where a piece lies before using it as a cache key.
        std::string spaced(1, ' ');
        spaced += text;
        preTokenize(spaced, step + 1, emit);
    } else {
        preTokenize(text, step + 1, emit);
    }
}

// What one encode call keeps between pieces: the merge workspace, and the ids of the short
// pieces met so far in the current segment (text repeats its words), as spans of the output.
struct PretrainedTokenizer::EncodeState {
    static constexpr std::size_t kLongestCached = 64;
    static constexpr std::size_t kMostCached = 1 << 16;

    // Positions in the output rather than pointers, because the output vector may move its
    // elements as it grows.
    struct Span {
        std::size_t offset;
        std::size_t count;
    };

    Bpe::Workspace work;
    std::unordered_map<std::string_view, Span> cache;  // keys point into the current segment
};

void PretrainedTokenizer::encodeSegment(std::string_view text, EncodeState& state,
                                        std::vector<int>& out) const {
    // Two added tokens side by side leave an empty stretch between them. Returning here keeps a
    // space step from turning that into a lone space with ids of its own.
    if (text.empty()) {
        return;
    }
    std::string normalized;
    if (nfc_) {
        // From here on text views the local string, which therefore has to outlive all use of the
        // cache in this call.
        normalized = nfc(text);
        text = normalized;
    }
    // Must come before any lookup: after normalization, the old keys view a string that was
    // destroyed when the previous call returned.
    state.cache.clear();
    // Tells pieces that view the segment from those that view a temporary made by a space step.
    // Only the former live long enough to be cache keys.
    const auto inText = [&](std::string_view piece) {
        return piece.data() >= text.data() &&
               piece.data() + piece.size() <= text.data() + text.size();
    };
    preTokenize(text, 0, [&](std::string_view piece) {
        const bool cacheable =
            piece.size() > 1 && piece.size() <= EncodeState::kLongestCached && inText(piece);
        if (cacheable) {
            if (const auto hit = state.cache.find(piece); hit != state.cache.end()) {
                const auto [offset, count] = hit->second;
                // Copies by index, reading the element afresh each time, since push_back may
                // reallocate the very vector being read.
                for (std::size_t i = 0; i < count; ++i) {
                    out.push_back(out[offset + i]);
                }
                return;
            }
        }
        // Taken before the piece is encoded, so the difference in size afterwards is its id count:
        // 5 ids before and 8 after give the span {5, 3}.
        const std::size_t offset = out.size();
        bpe_.encodePiece(piece, state.work, out);
        // Once the cache is full, new pieces are still encoded but no longer remembered; those
        // already in it keep giving hits.
        if (cacheable && state.cache.size() < EncodeState::kMostCached) {
            state.cache.emplace(piece, EncodeState::Span{offset, out.size() - offset});
        }
    });
}

std::vector<int> PretrainedTokenizer::encode(std::string_view text, bool addSpecialTokens) const {
    std::vector<int> out;
    if (addSpecialTokens) {
        out = prefixIds_;
    }
    EncodeState state;
    std::size_t segment = 0;  // start of the text not yet encoded
    std::size_t at = 0;
    while (at < text.size()) {
        // Looks for an added token at each byte position. With "<s>" added, "hi<s>yo" matches at
        // 2: "hi" is encoded, the id follows, and both positions move to 5, leaving "yo" for the
        // call after the loop.
        const AddedTokens::Token* token = added_.longestAt(text, at);
        if (token == nullptr) {
            ++at;
            continue;
        }
        encodeSegment(text.substr(segment, at - segment), state, out);
        out.push_back(token->id);
        at += token->content.size();
        segment = at;
    }
    // Encodes what follows the last added token, or the whole text if there was none. The suffix
    // has to wait until this is done.
    encodeSegment(text.substr(segment), state, out);
    if (addSpecialTokens) {
        out.insert(out.end(), suffixIds_.begin(), suffixIds_.end());
    }
    return out;
}

std::string PretrainedTokenizer::decode(std::span<const int> ids, bool skipSpecialTokens) const {
    std::string bytes;
    for (const int id : ids) {
        const std::string* text = nullptr;
        // Added tokens are looked up before the vocabulary, in the same order as convertIdToToken,
        // so both agree on an id found in both tables.
        if (const AddedTokens::Token* token = added_.byId(id)) {
            if (skipSpecialTokens && token->special) {
                continue;
            }
            text = &token->content;
        } else {
            text = bpe_.tokenOf(id);
        }
        if (text == nullptr) {
            continue;
        }
        if (decoder_ == Decoder::byteLevel) {
            ByteLevel::appendBytes(*text, bytes);
        } else {
            bytes += *text;
        }
    }
    // Repair has to wait for the joined bytes: a character may be spread over several tokens, and
    // C3 and A9 repaired one by one would give two U+FFFD instead of "é".
    return base::utf8::repaired(bytes);
}

// An added token wins over a vocabulary entry with the same text, as it does in encode, where
// added tokens are cut out before the merge sees them.
std::optional<int> PretrainedTokenizer::convertTokenToId(std::string_view token) const {
    if (const AddedTokens::Token* added = added_.byContent(token)) {
        return added->id;
    }
    return bpe_.idOf(token);
}

std::optional<std::string> PretrainedTokenizer::convertIdToToken(int id) const {
    if (const AddedTokens::Token* added = added_.byId(id)) {
        return added->content;
    }
    if (const std::string* token = bpe_.tokenOf(id)) {
        return *token;
    }
    return std::nullopt;
}

std::expected<std::vector<int>, TokenizerError> PretrainedTokenizer::applyChatTemplate(
    const std::vector<Value>& messages, const std::optional<std::vector<Value>>& tools,
    const std::optional<Value>& additionalContext) const {
    // The template only acts as a gate here: its text is not passed on, and chatText produces the
    // format.
    if (!hasChatTemplate_) {
        return std::unexpected(error(
            TokenizerError::Kind::missingChatTemplate,
            "tokenizer_config.json: no \"chat_template\", and no chat_template.jinja beside it"));
    }
    auto text = chatText(messages, tools, additionalContext);
    if (!text) {
        return std::unexpected(text.error());
    }
    // No prefix or suffix is added around the chat text, but markers inside it still become single
    // ids, because encode looks for added tokens whatever this flag says.
    return encode(*text, false);
}

}  // namespace zuq::tokenizer
