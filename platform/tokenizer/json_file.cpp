/*
 * Reads a file up to a size limit and parses it as JSON, turning failures into a TokenizerError
 * whose text begins with the file's name. readJsonFile passes a read error on unchanged, then
 * checks the nesting, then parses.
 */
#include "platform/tokenizer/json_file.hpp"

#include <utility>

#include "base/file.hpp"
#include "base/json_depth.hpp"

namespace zuq::tokenizer {

std::expected<std::string, TokenizerError> readFile(const std::filesystem::path& path) {
    auto content = base::read_file(path, kMaxFileBytes);
    if (!content) {
        const std::string name = path.filename().string();
        return std::unexpected(TokenizerError{
            TokenizerError::Kind::missingFile,
            name + ": cannot read " + path.string() + ": " + content.error().message()});
    }
    // The move hands over the buffer; returning *content plainly would copy the whole file.
    return std::move(*content);
}

std::expected<nlohmann::json, TokenizerError> readJsonFile(const std::filesystem::path& path) {
    auto content = readFile(path);
    if (!content) {
        return std::unexpected(content.error());
    }
    const std::string name = path.filename().string();
    // Exactly kMaxJsonDepth levels still pass; only a greater depth is refused.
    if (base::json_nesting_depth(*content, kMaxJsonDepth) > kMaxJsonDepth) {
        return std::unexpected(TokenizerError{
            TokenizerError::Kind::badFormat,
            name + ": nested deeper than " + std::to_string(kMaxJsonDepth) + " levels"});
    }
    // The parser reports bad input by throwing, which is turned into an error value here.
    try {
        return nlohmann::json::parse(*content);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(
            TokenizerError{TokenizerError::Kind::badFormat, name + ": not JSON: " + e.what()});
    }
}

}  // namespace zuq::tokenizer
