#pragma once

#include <string>
#include <utility>

namespace zuq::tokenizer {

// Why a tokenizer could not be built or could not do what it was asked.
struct TokenizerError {
    enum class Kind { missingFile, badFormat, missingChatTemplate, unsupported };
    Kind kind;
    std::string description;  // English, names the file and what is wrong
};

// What is wrong with tokenizer.json: a malformed part, or one this tokenizer does not implement.
inline TokenizerError badTokenizerJson(std::string what) {
    return {TokenizerError::Kind::badFormat, "tokenizer.json: " + std::move(what)};
}
inline TokenizerError unsupportedInTokenizerJson(std::string what) {
    return {TokenizerError::Kind::unsupported, "tokenizer.json: " + std::move(what)};
}

}  // namespace zuq::tokenizer
