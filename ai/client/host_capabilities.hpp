#pragma once

// Answers the service's questions to the host by calling the functions the host registered.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/client/zuq_ai_client.h"
#include "ai/protocol/ZUQAIProtocol.hpp"

namespace zuq::ai {

// The reply of one question while the host holds it. It travels to the host as an opaque pointer
// that owns it; `completeBox` takes it back and releases it.
struct Box {
    std::function<void(std::optional<std::string> result)> reply;
};

// The box completion handed to the host with every question: passes `result` (copied, invalid
// UTF-8 as U+FFFD; NULL as nil) to the box's reply and releases the box. A NULL box is ignored.
// Callable from any thread; takes no lock.
void completeBox(void* box, const char* result) noexcept;

// The host's tab list: `text` cut at every line feed that is not the second half of a CR LF pair,
// empty ones dropped, everything else kept.
std::vector<std::string> splitTabs(std::string_view text);

// The object a client connection exports. The questions arrive on the connection's queue and are
// passed to the host at once, each with a fresh box; the service's question stays open until the
// host completes that box.
class HostCapabilities final : public ZUQCapabilities {
  public:
    HostCapabilities(void* context, zuq_ai_text_question page, zuq_ai_tabs_question tabs,
                     zuq_ai_text_question logs)
        : context(context), page(page), tabs(tabs), logs(logs) {}

    void readPage(std::string tab, OptionalStringReply reply) override;
    void listTabs(TabsReply reply) override;
    void readLogs(std::string tab, OptionalStringReply reply) override;

  private:
    void call(zuq_ai_text_question question, const std::string& tab, OptionalStringReply reply);

    void* const context;  // the host's, passed back unchanged; never dereferenced
    const zuq_ai_text_question page;
    const zuq_ai_tabs_question tabs;
    const zuq_ai_text_question logs;
};

}  // namespace zuq::ai
