/*
 * Prepares each incoming connection in both directions, then starts it with a service object of
 * its own.
 */
#include "ai/service/ZUQAIListenerDelegate.hpp"

#include "ai/protocol/ZUQAIProtocol.hpp"
#include "ai/service/ZUQAIService.hpp"

namespace zuq::ai {

bool ZUQAIListenerDelegate::shouldAcceptNewConnection(xpc::Listener&, xpc::Connection& connection) {
    connection.set_remote_object_interface(ZUQCapabilitiesInterface());
    connection.set_exported_interface(ZUQAIInterface());
    const xpc::RemoteProxy proxy = connection.remote_object_proxy();
    std::optional<ZUQCapabilitiesProxy> capabilities;
    // A peer without these capabilities is still accepted; its service then sees no tabs and
    // builds prompts without page or logs.
    if (proxy.conforms_to(ZUQCapabilitiesInterface())) {
        capabilities.emplace(proxy);
    }
    connection.set_exported_object(
        exported(std::make_shared<ZUQAIService>(std::move(capabilities))));
    connection.resume();
    return true;
}

}  // namespace zuq::ai
