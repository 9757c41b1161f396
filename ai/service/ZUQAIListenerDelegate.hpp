#pragma once

#include "platform/xpc/listener.hpp"

namespace zuq::ai {

// Accepts every connection: the host's capabilities are its remote interface, ZUQAI its exported
// one, and a fresh ZUQAIService its exported object.
class ZUQAIListenerDelegate final : public xpc::ListenerDelegate {
  public:
    bool shouldAcceptNewConnection(xpc::Listener& listener, xpc::Connection& connection) override;
};

}  // namespace zuq::ai
