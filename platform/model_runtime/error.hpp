#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace zuq::model_runtime {

// Values handed to chat templates: messages, tool definitions, extra context.
using Value = nlohmann::json;

// Why a runtime operation failed. `description` is a complete sentence for people; callers show it
// unchanged.
struct Error {
    enum class Kind {
        cancelled,            // the caller cancelled the operation
        missingChatTemplate,  // the model's tokenizer has no chat template
        tokenizer,            // the tokenizer failed; the description is the tokenizer's own
        badModel,             // the model folder is missing, incomplete or damaged
        generation,           // generating failed
    };
    Kind kind;
    std::string description;
};

}  // namespace zuq::model_runtime
