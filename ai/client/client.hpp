#pragma once

// The library's connection to the service and the requests sent over it.

#include <cstdint>
#include <memory>

#include "ai/client/host_capabilities.hpp"
#include "ai/client/zuq_ai_client.h"
#include "platform/xpc/connection.hpp"

namespace zuq::ai {

// One connection to the service, exporting the host's capabilities.
struct Client {
    std::unique_ptr<xpc::Connection> connection;
    std::shared_ptr<HostCapabilities> capabilities;
};

// The current client of the process, empty until the first connect and after a disconnect. No
// lock: connect and disconnect replace it only while no other call of the library runs, so
// requests only ever read it.
extern std::unique_ptr<Client> shared;

// The work of the five exported functions; they may throw (memory), the exported wrappers catch.
bool connect(void* ctx, zuq_ai_text_question page, zuq_ai_tabs_question tabs,
             zuq_ai_text_question logs);
void generate(bool qwen, const char* prompt, zuq_ai_generation_done done, void* ctx);
void model(std::int32_t op, zuq_ai_model_done done, void* ctx);
void disconnect();

}  // namespace zuq::ai
