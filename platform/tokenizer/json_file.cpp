#include "platform/tokenizer/json_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace zuq::tokenizer {

namespace {

struct FileClose {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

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

std::expected<std::string, TokenizerError> readFile(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    // "e": the descriptor is close-on-exec from the start.
    const std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rbe"));
    if (!file) {
        return std::unexpected(
            TokenizerError{TokenizerError::Kind::missingFile,
                           name + ": cannot open " + path.string() + ": " + std::strerror(errno)});
    }
    std::string content;
    char buffer[1 << 16];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        content.append(buffer, n);
    }
    if (std::ferror(file.get())) {
        return std::unexpected(TokenizerError{TokenizerError::Kind::missingFile,
                                              name + ": cannot read " + path.string()});
    }
    return content;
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
