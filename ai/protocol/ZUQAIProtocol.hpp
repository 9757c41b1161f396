#pragma once

// The interfaces between the AI assistant service and the client library, compiled into both.
//
// Only strings cross: prompts, tab strings, texts, error strings, status strings and one array of
// tab strings. Every call gets exactly one reply.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/xpc/connection.hpp"

namespace zuq::ai {

// The service's name. The client connects by `xpcServiceName`; the service's start line shows
// `machServiceName`. Both hold the same text.
namespace ZUQAIServiceInfo {
inline constexpr char machServiceName[] = "dev.zuq.ZUQAIService";
inline constexpr const char* xpcServiceName = machServiceName;
}  // namespace ZUQAIServiceInfo

// A generation's answer: a text and no error, or no text and an error string.
using GenerationReply =
    std::function<void(std::optional<std::string> text, std::optional<std::string> error)>;
// A reply of one string, never nil.
using StringReply = std::function<void(std::string text)>;
// A page text or log text, nil when the host has none.
using OptionalStringReply = std::function<void(std::optional<std::string> text)>;
using TabsReply = std::function<void(std::vector<std::string> tabs)>;

// What the service exports and the client calls.
class ZUQAI {
  public:
    virtual ~ZUQAI() = default;
    virtual void generate(std::string prompt, GenerationReply reply) = 0;  // generate:reply:
    virtual void generateQwen(std::string prompt,
                              GenerationReply reply) = 0;  // generateQwen:reply:
    virtual void partial(StringReply reply) = 0;           // partial:
    virtual void modelStatus(StringReply reply) = 0;       // modelStatus:
    virtual void modelFetch(StringReply reply) = 0;        // modelFetch:
    virtual void modelStop(StringReply reply) = 0;         // modelStop:
    virtual void modelErase(StringReply reply) = 0;        // modelErase:
};

// What the client exports for the host and the service calls.
class ZUQCapabilities {
  public:
    virtual ~ZUQCapabilities() = default;
    virtual void readPage(std::string tab, OptionalStringReply reply) = 0;  // readPage:reply:
    virtual void listTabs(TabsReply reply) = 0;                             // listTabs:
    virtual void readLogs(std::string tab, OptionalStringReply reply) = 0;  // readLogs:reply:
};

// The interfaces made from the two protocols, for a connection's remote and exported interface.
const xpc::Interface& ZUQAIInterface();
const xpc::Interface& ZUQCapabilitiesInterface();

// Wraps an object so that a connection can export it.
std::shared_ptr<xpc::ExportedObject> exported(std::shared_ptr<ZUQAI> object);
std::shared_ptr<xpc::ExportedObject> exported(std::shared_ptr<ZUQCapabilities> object);

// Calls the peer's exported object through `proxy`. A reply that cannot come is dropped or goes
// to the proxy's error handler (see xpc::RemoteProxy); the reply functions run on the
// connection's queue.
class ZUQAIProxy final : public ZUQAI {
  public:
    explicit ZUQAIProxy(xpc::RemoteProxy proxy) : proxy_(std::move(proxy)) {}
    void generate(std::string prompt, GenerationReply reply) override;
    void generateQwen(std::string prompt, GenerationReply reply) override;
    void partial(StringReply reply) override;
    void modelStatus(StringReply reply) override;
    void modelFetch(StringReply reply) override;
    void modelStop(StringReply reply) override;
    void modelErase(StringReply reply) override;

  private:
    void one_string(const char* selector, StringReply reply);
    xpc::RemoteProxy proxy_;
};

class ZUQCapabilitiesProxy final : public ZUQCapabilities {
  public:
    explicit ZUQCapabilitiesProxy(xpc::RemoteProxy proxy) : proxy_(std::move(proxy)) {}
    void readPage(std::string tab, OptionalStringReply reply) override;
    void listTabs(TabsReply reply) override;
    void readLogs(std::string tab, OptionalStringReply reply) override;
    const xpc::RemoteProxy& remote() const { return proxy_; }

  private:
    xpc::RemoteProxy proxy_;
};

}  // namespace zuq::ai
