#pragma once

#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/tokenizer/error.hpp"

namespace zuq::tokenizer {

// Objects and arrays nested deeper than this are refused before parsing, so that a hostile file
// cannot make the recursive parts of the JSON library exhaust the stack.
inline constexpr int kMaxJsonDepth = 64;

// Files larger than this are refused: the largest vocabularies are tens of megabytes.
inline constexpr std::size_t kMaxFileBytes = 512 * 1024 * 1024;

// The whole content of a file. A file that does not exist, cannot be read or is larger than
// kMaxFileBytes is missingFile.
std::expected<std::string, TokenizerError> readFile(const std::filesystem::path& path);

// A JSON document read from a file: missingFile as above, badFormat when it is not JSON or is
// nested too deeply. Descriptions start with the file's name.
std::expected<nlohmann::json, TokenizerError> readJsonFile(const std::filesystem::path& path);

}  // namespace zuq::tokenizer
