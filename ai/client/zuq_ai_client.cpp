// The five exported functions. No exception leaves them: the host is C.

#include "ai/client/zuq_ai_client.h"

#include "ai/client/client.hpp"

extern "C" {

// An exception, such as a failed allocation, is reported as false, the same result as for a
// missing question function.
bool zuq_ai_connect(void* ctx, zuq_ai_text_question page, zuq_ai_tabs_question tabs,
                    zuq_ai_text_question logs) {
    try {
        return zuq::ai::connect(ctx, page, tabs, logs);
    } catch (...) {
        return false;
    }
}

void zuq_ai_generate(const char* prompt, zuq_ai_generation_done done, void* ctx) {
    try {
        zuq::ai::generate(false, prompt, done, ctx);
    } catch (...) {
    }
}

// Differs from `zuq_ai_generate` in the flag alone, which selects the `generateQwen` message.
void zuq_ai_generate_qwen(const char* prompt, zuq_ai_generation_done done, void* ctx) {
    try {
        zuq::ai::generate(true, prompt, done, ctx);
    } catch (...) {
    }
}

// `op` passes through unchecked, since `model` gives every number a meaning.
void zuq_ai_model(int32_t op, zuq_ai_model_done done, void* ctx) {
    try {
        zuq::ai::model(op, done, ctx);
    } catch (...) {
    }
}

// Harmless when nothing is connected.
void zuq_ai_disconnect(void) {
    try {
        zuq::ai::disconnect();
    } catch (...) {
    }
}

}  // extern "C"
