#pragma once

#include <string>

namespace zuq::tokenizer {

// Why a tokenizer could not be built or could not do what it was asked.
struct TokenizerError {
    enum class Kind { missingFile, badFormat, missingChatTemplate, unsupported };
    Kind kind;
    std::string description;  // English, names the file and what is wrong
};

}  // namespace zuq::tokenizer
