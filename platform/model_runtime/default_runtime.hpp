#pragma once

#include <memory>

#include "platform/model_runtime/runtime.hpp"

namespace zuq::model_runtime {

// The runtime of this platform. It has no engine for the model's weights: loading checks the
// folder (config.json is JSON; the safetensors index names the weights files; each weights file
// has a readable header whose tensors lie inside the file; the tokenizer builds through the
// loader) and fails with what is wrong, and every generation then fails with a description saying
// that this platform has no runtime for the model.
std::shared_ptr<Runtime> defaultRuntime();

}  // namespace zuq::model_runtime
