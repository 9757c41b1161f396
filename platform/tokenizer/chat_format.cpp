/*
 * Renders a conversation as one prompt string: each message becomes a marked block, and an opened
 * assistant block follows for the model to continue. A non-empty tool list or a malformed message
 * ends the call with an error and no partial text. An empty message list still gives the assistant
 * opening.
 */
#include "platform/tokenizer/chat_format.hpp"

namespace zuq::tokenizer {

std::expected<std::string, TokenizerError> chatText(
    const std::vector<nlohmann::json>& messages,
    const std::optional<std::vector<nlohmann::json>>& tools,
    const std::optional<nlohmann::json>& context) {
    // An empty list counts as no tools and is accepted.
    if (tools && !tools->empty()) {
        return std::unexpected(TokenizerError{TokenizerError::Kind::unsupported,
                                              "chat template: tools are not supported"});
    }
    std::string text;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto& message = messages[i];
        const auto role = message.is_object() ? message.find("role") : message.end();
        const auto content = message.is_object() ? message.find("content") : message.end();
        // The type test comes first, so role and content are dereferenced only when they were
        // found in an object.
        if (!message.is_object() || role == message.end() || !role->is_string() ||
            content == message.end() || !content->is_string()) {
            return std::unexpected(
                TokenizerError{TokenizerError::Kind::badFormat,
                               "chat template: message " + std::to_string(i) +
                                   " is not an object with text \"role\" and \"content\""});
        }
        text += "<|im_start|>";
        text += role->get_ref<const std::string&>();
        text += '\n';
        text += content->get_ref<const std::string&>();
        text += "<|im_end|>\n";
    }
    text += "<|im_start|>assistant\n";
    if (context && context->is_object()) {
        const auto thinking = context->find("enable_thinking");
        // Only a boolean false adds the empty thinking block; a missing key, null or the string
        // "false" leaves the prompt without it.
        if (thinking != context->end() && thinking->is_boolean() && !thinking->get<bool>()) {
            text += "<think>\n\n</think>\n\n";
        }
    }
    return text;
}

}  // namespace zuq::tokenizer
