// A service for the client library's tests that answers what the real service never does, over
// the real transport under the real service name:
//   generate:reply: and generateQwen:reply: with "both:T|E" reply text T and error E together,
//   with "neither" reply neither, with "throw" throw instead of replying; anything else is echoed
//   as the text.
//   partial: and the model selectors reply with their own selector.
// With ZUQ_TEST_SERVICE_INTERFACE set, its interface is exported under that name instead of
// "ZUQAI", so that clients find it does not conform.

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "ai/protocol/ZUQAIProtocol.hpp"
#include "platform/xpc/listener.hpp"

namespace {

using namespace zuq::ai;

class Scripted final : public ZUQAI {
  public:
    void generate(std::string prompt, GenerationReply reply) override {
        answer(std::move(prompt), reply);
    }
    void generateQwen(std::string prompt, GenerationReply reply) override {
        answer(std::move(prompt), reply);
    }
    void partial(StringReply reply) override { reply("partial:"); }
    void modelStatus(StringReply reply) override { reply("modelStatus:"); }
    void modelFetch(StringReply reply) override { reply("modelFetch:"); }
    void modelStop(StringReply reply) override { reply("modelStop:"); }
    void modelErase(StringReply reply) override { reply("modelErase:"); }

  private:
    static void answer(std::string prompt, const GenerationReply& reply) {
        if (prompt.starts_with("both:")) {
            const auto bar = prompt.find('|');
            reply(prompt.substr(5, bar - 5), prompt.substr(bar + 1));
        } else if (prompt == "neither") {
            reply(std::nullopt, std::nullopt);
        } else if (prompt == "throw") {
            throw std::runtime_error("the object failed");
        } else {
            reply(std::move(prompt), std::nullopt);
        }
    }
};

class Delegate final : public zuq::xpc::ListenerDelegate {
  public:
    bool shouldAcceptNewConnection(zuq::xpc::Listener&, zuq::xpc::Connection& connection) override {
        zuq::xpc::Interface offered = ZUQAIInterface();
        if (const char* name = std::getenv("ZUQ_TEST_SERVICE_INTERFACE")) {
            offered.name = name;
        }
        connection.set_remote_object_interface(ZUQCapabilitiesInterface());
        connection.set_exported_interface(std::move(offered));
        connection.set_exported_object(exported(std::make_shared<Scripted>()));
        connection.resume();
        return true;
    }
};

Delegate delegate;

}  // namespace

int main() {
    zuq::xpc::Listener listener(ZUQAIServiceInfo::machServiceName);
    listener.set_delegate(&delegate);
    listener.resume();
}
