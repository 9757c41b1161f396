/*
 * Builds a loadable model folder from two small JSON files and a sparse weights file.
 * writeModelFiles fits one tensor to the requested size and passes its header to writeWeights,
 * which writes the start of the file and then stretches it. A failed write or resize throws.
 */
#include "tests/ai/model_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace zuq::test {

void writeText(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

void writeJson(const std::filesystem::path& file, const nlohmann::json& value,
               std::optional<std::int64_t> size) {
    std::string text = value.dump();
    if (size) {
        if (static_cast<std::int64_t>(text.size()) > *size) {
            throw std::runtime_error(file.string() + " does not fit its size");
        }
        // Trailing spaces are valid JSON whitespace, so the padded file still parses.
        text.append(static_cast<std::size_t>(*size) - text.size(), ' ');
    }
    writeText(file, text);
}

void writeWeights(const std::filesystem::path& file, const nlohmann::json& header,
                  std::int64_t size) {
    const std::string text = header.dump();
    std::string head(8, '\0');
    for (int i = 0; i < 8; ++i) {
        head[i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
    }
    writeText(file, head + text);
    // Growing the file this way leaves a hole that reads as zeros. A size smaller than prefix and
    // header would cut the header.
    if (::truncate(file.c_str(), size) != 0) {
        throw std::runtime_error("cannot size " + file.string());
    }
}

nlohmann::json weightsHeader(std::int64_t dataBytes) {
    return {{"__metadata__", {{"format", "mlx"}}},
            {"model.embed_tokens.weight",
             {{"dtype", "U8"}, {"shape", {dataBytes}}, {"data_offsets", {0, dataBytes}}}}};
}

void writeModelFiles(const std::filesystem::path& folder, std::int64_t weightsSize) {
    std::filesystem::create_directories(folder);
    writeJson(folder / "config.json", {{"model_type", "qwen3_5"}});
    writeJson(folder / "model.safetensors.index.json",
              {{"metadata", {{"total_size", 0}}},
               {"weight_map", {{"model.embed_tokens.weight", "model.safetensors"}}}});
    // The header's data fills the file exactly.
    const nlohmann::json probe = weightsHeader(0);
    // The probe has one-digit numbers, so this first guess can be too large. For 4096 it is 4096 -
    // 8 - 109 = 3979; the real header is 115 bytes, and the loop stops at 3973.
    std::int64_t data = weightsSize - 8 - static_cast<std::int64_t>(probe.dump().size());
    nlohmann::json header = weightsHeader(data);
    // Longer numbers make a longer header: shrink the data until header and data fit.
    while (8 + static_cast<std::int64_t>(header.dump().size()) + data > weightsSize) {
        --data;
        header = weightsHeader(data);
    }
    writeWeights(folder / "model.safetensors", header, weightsSize);
}

}  // namespace zuq::test
