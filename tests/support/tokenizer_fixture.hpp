#pragma once

// A small byte-level BPE tokenizer folder written by tests: the 256 byte symbols (ids 0-255 in
// byte order), a few ranked merges (ids 256 onwards in rank order), the chat markers as added
// tokens (ids 1000 onwards) and the split pattern of the model family. Edit `tokenizer` and
// `config` before write() to make variants.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace zuq::test {

struct TokenizerFixture {
    static constexpr int endOfText = 1000;   // "<|endoftext|>", special
    static constexpr int imStart = 1001;     // "<|im_start|>", special
    static constexpr int imEnd = 1002;       // "<|im_end|>", special
    static constexpr int thinkOpen = 1003;   // "<think>", not special
    static constexpr int thinkClose = 1004;  // "</think>", not special
    static constexpr int imPrefix = 1005;    // "<|im", special: a shorter rival of the markers

    TokenizerFixture();

    // The byte-level spelling of raw bytes ("Ġ" for a space, "Ċ" for a line feed, ...).
    static std::string spelled(std::string_view bytes);
    // The id of a vocabulary entry given in raw bytes ("the" -> the id of "the", " t" -> "Ġt").
    int id(std::string_view bytes) const;

    void write(const std::filesystem::path& folder) const;

    nlohmann::json tokenizer;  // tokenizer.json
    nlohmann::json config;     // tokenizer_config.json
};

}  // namespace zuq::test
