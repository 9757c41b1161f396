#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zuq::model_runtime {

// How a chat session samples its answer. A default-made value holds the runtime's defaults.
struct GenerateParameters {
    std::optional<int> maxTokens;  // generated tokens at most; none: until the model stops
    float temperature = 0.6f;
    float topP = 1.0f;
    int topK = 0;  // 0: no top-k cut
    float minP = 0.0f;
    std::optional<float> repetitionPenalty;
    int repetitionContextSize = 20;
    std::optional<float> presencePenalty;
    int presenceContextSize = 20;
    std::optional<float> frequencyPenalty;
    int frequencyContextSize = 20;
    // Key-value cache: size limit, quantization bits and scheme (none: unlimited, unquantized).
    std::optional<int> maxKVSize;
    std::optional<int> kvBits;
    std::optional<std::string> kvScheme;
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    std::optional<std::uint64_t> seed;   // none: not fixed
    std::optional<int> prefillStepSize;  // none: the runtime's own choice
};

}  // namespace zuq::model_runtime
