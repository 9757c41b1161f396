#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/tokenizer/error.hpp"

namespace zuq::tokenizer {

// The chat format of the model family, followed by the prompt for the assistant's turn:
//
//   <|im_start|>ROLE\nCONTENT<|im_end|>\n       for each message, in order
//   <|im_start|>assistant\n                     then the assistant's turn
//   <think>\n\n</think>\n\n                     only when "enable_thinking" is false in context
//
// Fails with badFormat for a message that is not an object with text "role" and "content", and
// with unsupported when tools are given (this format has no place for them).
std::expected<std::string, TokenizerError> chatText(
    const std::vector<nlohmann::json>& messages,
    const std::optional<std::vector<nlohmann::json>>& tools,
    const std::optional<nlohmann::json>& context);

}  // namespace zuq::tokenizer
