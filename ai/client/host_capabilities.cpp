/*
 * Turns each question of the service into a call of a host function and carries the host's answer
 * back. The reply travels as a raw `Box` pointer through the C callback and comes home in
 * `completeBox`, which may run long after the question function has returned.
 */
#include "ai/client/host_capabilities.hpp"

#include <memory>

#include "base/utf8.hpp"

namespace zuq::ai {

void completeBox(void* box, const char* result) noexcept {
    if (box == nullptr) {
        return;
    }
    // Released on every path, also when the reply cannot be made.
    std::unique_ptr<Box> owned(static_cast<Box*>(box));
    // An exception leaving a noexcept function would end the process, so it stops here.
    try {
        std::optional<std::string> text;
        if (result != nullptr) {
            text = base::utf8::repaired(result);
        }
        owned->reply(std::move(text));
    } catch (...) {
    }
}

std::vector<std::string> splitTabs(std::string_view text) {
    std::vector<std::string> tabs;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // For example "a\r\nb\nc" gives two tabs, "a\r\nb" and "c": the first line feed follows a
        // carriage return and stays inside its tab.
        if (text[i] != '\n' || (i > 0 && text[i - 1] == '\r')) {
            continue;
        }
        if (i > start) {
            tabs.emplace_back(text.substr(start, i - start));
        }
        start = i + 1;
    }
    if (start < text.size()) {
        tabs.emplace_back(text.substr(start));
    }
    return tabs;
}

void HostCapabilities::call(zuq_ai_text_question question, const std::string& tab,
                            OptionalStringReply reply) {
    auto box = std::make_unique<Box>(Box{std::move(reply)});
    // From here on the host owns the box.
    question(context, tab.c_str(), completeBox, box.release());
}

void HostCapabilities::readPage(std::string tab, OptionalStringReply reply) {
    call(page, tab, std::move(reply));
}

void HostCapabilities::readLogs(std::string tab, OptionalStringReply reply) {
    call(logs, tab, std::move(reply));
}

void HostCapabilities::listTabs(TabsReply reply) {
    auto box =
        std::make_unique<Box>(Box{[reply = std::move(reply)](std::optional<std::string> text) {
            // This reply has no nil, so a missing answer becomes an empty list.
            reply(text ? splitTabs(*text) : std::vector<std::string>{});
        }});
    tabs(context, completeBox, box.release());
}

}  // namespace zuq::ai
