#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/protocol/ZUQAIProtocol.hpp"

namespace zuq::ai {

// The object a connection exports: one per accepted connection. The selectors return at once;
// generations run as tasks on threads of their own that keep this object alive until they reply,
// also after the connection has gone.
class ZUQAIService final : public ZUQAI, public std::enable_shared_from_this<ZUQAIService> {
  public:
    // `capabilities`: the connection's proxy to the host, none when the host exports nothing.
    explicit ZUQAIService(std::optional<ZUQCapabilitiesProxy> capabilities);

    void generate(std::string prompt, GenerationReply reply) override;
    void generateQwen(std::string prompt, GenerationReply reply) override;
    void partial(StringReply reply) override;
    void modelStatus(StringReply reply) override;
    void modelFetch(StringReply reply) override;
    void modelStop(StringReply reply) override;
    void modelErase(StringReply reply) override;

  private:
    // The host questions. Each blocks the calling task (never the connection's queue) until the
    // host answers; without a proxy, or once the connection is gone, they answer empty.
    std::vector<std::string> listTabs();
    std::string readPage(const std::string& tab);
    std::string readLogs(const std::string& tab);
    // Asks tabs, then the first tab's page, then its logs, and builds the material text.
    std::string material(const std::string& request);
    std::optional<std::string> ask(const char* what, const std::string& tab);
    std::string statusReply();

    const std::optional<ZUQCapabilitiesProxy> capabilities;
};

}  // namespace zuq::ai
