#include "platform/tokenizer/json_file.hpp"

#include <utility>

#include "base/file.hpp"

namespace zuq::tokenizer {

namespace {

// The deepest nesting of objects and arrays in a text, counted outside strings; stops counting
// once past `limit`.
int nestingDepth(std::string_view text, int limit) {
    int depth = 0;
    int deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size() && deepest <= limit; ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '{' || c == '[') {
            deepest = std::max(deepest, ++depth);
        } else if (c == '}' || c == ']') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace

std::expected<std::string, TokenizerError> readFile(const std::filesystem::path& path) {
    auto content = base::read_file(path, kMaxFileBytes);
    if (!content) {
        const std::string name = path.filename().string();
        return std::unexpected(TokenizerError{
            TokenizerError::Kind::missingFile,
            name + ": cannot read " + path.string() + ": " + content.error().message()});
    }
    return std::move(*content);
}

std::expected<nlohmann::json, TokenizerError> readJsonFile(const std::filesystem::path& path) {
    auto content = readFile(path);
    if (!content) {
        return std::unexpected(content.error());
    }
    const std::string name = path.filename().string();
    if (nestingDepth(*content, kMaxJsonDepth) > kMaxJsonDepth) {
        return std::unexpected(TokenizerError{
            TokenizerError::Kind::badFormat,
            name + ": nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"});
    }
    try {
        return nlohmann::json::parse(*content);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(
            TokenizerError{TokenizerError::Kind::badFormat, name + ": not JSON: " + e.what()});
    }
}

}  // namespace zuq::tokenizer
