#pragma once

// Model folders written by tests: small JSON files (padded with spaces to a given size when one is
// asked for) and safetensors weights files whose data part is a hole, so that a weights file of
// gigabytes takes no disk space.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

namespace zuq::test {

// Writes `value` as JSON, followed by spaces up to `size` bytes when given.
void writeJson(const std::filesystem::path& file, const nlohmann::json& value,
               std::optional<std::int64_t> size = std::nullopt);
// Writes `text` unchanged.
void writeText(const std::filesystem::path& file, const std::string& text);
// A safetensors file of `size` bytes: the 8-byte length, `header`, then a hole.
void writeWeights(const std::filesystem::path& file, const nlohmann::json& header,
                  std::int64_t size);
// A header with one tensor filling `dataBytes` bytes of data.
nlohmann::json weightsHeader(std::int64_t dataBytes);
// The config.json, model.safetensors.index.json and model.safetensors of a loadable model (no
// tokenizer files), the weights `weightsSize` bytes long.
void writeModelFiles(const std::filesystem::path& folder, std::int64_t weightsSize = 4096);

}  // namespace zuq::test
