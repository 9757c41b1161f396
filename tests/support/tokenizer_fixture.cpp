/*
 * Builds a tokenizer description as two JSON values that write() saves. The constructor spells
 * each raw byte as a printable character, numbers the 256 bytes and then the merge results, and
 * lists the merges in that same order. id() spells its argument the same way before looking it up
 * in `tokenizer`, so it also sees entries that a test has edited.
 */
#include "tests/support/tokenizer_fixture.hpp"

#include <fstream>
#include <vector>

namespace zuq::test {

namespace {

std::string utf8(char32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else {  // the byte symbols stay below U+0800
        // Two-byte UTF-8: the upper bits go into the lead byte and the low six into the second.
        // U+0120, for a space, gives 0x120 >> 6 = 4 and 0x120 & 0x3F = 0x20, hence C4 A0.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// The code point that spells each byte: printable Latin-1 stands for itself, the rest follows
// from U+0100 in byte order.
char32_t symbolOf(unsigned char b) {
    const auto printable = [](unsigned c) {
        return (c >= 0x21 && c <= 0x7E) || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE && c <= 0xFF);
    };
    if (printable(b)) {
        return b;
    }
    char32_t next = 0x100;
    // Counts the unprintable bytes below `b`. A space (0x20) has 32 of them before it and becomes
    // U+0120; 0x7F has 33 and becomes U+0121. The last one, 0xAD, has 67 and becomes U+0143, so
    // two UTF-8 bytes are enough for each symbol.
    for (unsigned c = 0; c < b; ++c) {
        if (!printable(c)) {
            ++next;
        }
    }
    return next;
}

// Merges in rank order, as raw byte pairs.
const std::vector<std::pair<std::string, std::string>>& mergePairs() {
    // The position is the rank, and each side must be a single byte or the result of an earlier
    // pair. For " the", " t" merges first, then "he", then the two together, which leaves the one
    // id 258. Inserting a pair anywhere but at the end shifts the ids of those after it.
    static const std::vector<std::pair<std::string, std::string>> pairs{
        {" ", "t"},           // 256
        {"h", "e"},           // 257
        {" t", "he"},         // 258
        {"i", "n"},           // 259
        {"t", "h"},           // 260: ranks below "h e", so "the" is "t" + "he"
        {"a", "a"},           // 261
        {"aa", "aa"},         // 262
        {" ", " "},           // 263
        {"\n", "\n"},         // 264
        {"\xE3", "\x81"},     // 265
        {"\xE3\x81", "\x93"}  // 266: "こ"
    };
    return pairs;
}

}  // namespace

std::string TokenizerFixture::spelled(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        out += utf8(symbolOf(static_cast<unsigned char>(c)));
    }
    return out;
}

int TokenizerFixture::id(std::string_view bytes) const {
    // at() throws when the vocabulary has no such entry, so a mistyped string does not pass as
    // some id. Added tokens such as "<think>" are not in this vocabulary; use their constants.
    return tokenizer["model"]["vocab"].at(spelled(bytes)).get<int>();
}

TokenizerFixture::TokenizerFixture() {
    nlohmann::json vocab = nlohmann::json::object();
    for (int b = 0; b < 256; ++b) {
        // The explicit length of 1 keeps byte 0 as a one-character string. Spelling matters for
        // the high bytes too: a lone 0x80 is not valid UTF-8, and dump() would throw on it.
        vocab[spelled(std::string(1, static_cast<char>(b)))] = b;
    }
    nlohmann::json merges = nlohmann::json::array();
    int next = 256;
    for (const auto& [left, right] : mergePairs()) {
        vocab[spelled(left + right)] = next++;
        // One blank separates the two sides. It cannot be confused with their content, because a
        // space byte is itself spelled as U+0120.
        merges.push_back(spelled(left) + " " + spelled(right));
    }
    const auto added = [](int id, const char* content, bool special) {
        return nlohmann::json{{"id", id},          {"content", content}, {"single_word", false},
                              {"lstrip", false},   {"rstrip", false},    {"normalized", false},
                              {"special", special}};
    };
    const nlohmann::json byteLevel{{"type", "ByteLevel"},
                                   {"add_prefix_space", false},
                                   {"trim_offsets", false},
                                   {"use_regex", false}};
    tokenizer = {
        {"version", "1.0"},
        {"truncation", nullptr},
        {"padding", nullptr},
        {"added_tokens",
         {added(endOfText, "<|endoftext|>", true), added(imStart, "<|im_start|>", true),
          added(imEnd, "<|im_end|>", true), added(thinkOpen, "<think>", false),
          added(thinkClose, "</think>", false), added(imPrefix, "<|im", true)}},
        {"normalizer", {{"type", "NFC"}}},
        {"pre_tokenizer",
         {{"type", "Sequence"},
          {"pretokenizers",
           {{{"type", "Split"},
             {"pattern",
              {{"Regex",
                R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)"}}},
             {"behavior", "Isolated"},
             {"invert", false}},
            byteLevel}}}},
        {"post_processor", byteLevel},
        {"decoder", byteLevel},
        {"model",
         {{"type", "BPE"},
          {"dropout", nullptr},
          {"unk_token", nullptr},
          {"continuing_subword_prefix", ""},
          {"end_of_word_suffix", ""},
          {"fuse_unk", false},
          {"byte_fallback", false},
          {"ignore_merges", false},
          {"vocab", vocab},
          {"merges", merges}}}};
    // The template wraps a message as <|im_start|>role, a line feed, the content, <|im_end|> and
    // another line feed. The doubled backslash leaves \n for the template engine to interpret.
    config = {{"bos_token", nullptr},
              {"eos_token", "<|im_end|>"},
              {"unk_token", nullptr},
              {"pad_token", {{"content", "<|endoftext|>"}, {"special", true}}},
              {"model_max_length", 262144},
              {"chat_template",
               "{%- for message in messages %}{{- '<|im_start|>' + message.role + '\\n' + "
               "message.content + '<|im_end|>' + '\\n' }}{%- endfor %}"}};
}

void TokenizerFixture::write(const std::filesystem::path& folder) const {
    // Each temporary stream is closed at the end of its statement, so both files are complete on
    // return. The folder must exist, since opening a stream does not create it.
    std::ofstream(folder / "tokenizer.json") << tokenizer.dump();
    std::ofstream(folder / "tokenizer_config.json") << config.dump();
}

}  // namespace zuq::test
