#pragma once

// The small model that the service's test build downloads in place of the real one, and that the
// tests serve from their loopback hub. The contents are fixed; the digests are computed from them.

#include <string>
#include <vector>

namespace zuq::test {

struct TestModelFile {
    std::string name;
    std::string content;
};

inline std::vector<TestModelFile> testModelFiles() {
    std::string weights;
    for (int i = 0; weights.size() < 300'000; ++i) {
        weights += "weights " + std::to_string(i) + "\n";
    }
    return {{"config.json", R"({"model_type": "test"})"},
            {"model.safetensors", weights},
            {"tokenizer.json", "{}"}};
}

}  // namespace zuq::test
