// ZUQAIService: started on demand by the client library's first request; takes no arguments and
// reads no configuration.

#include <signal.h>
#include <unistd.h>

#include <string>

#include "ai/protocol/ZUQAIProtocol.hpp"
#include "ai/service/ZUQAIListenerDelegate.hpp"
#include "platform/xpc/listener.hpp"

namespace {
// The delegate lives as long as the process.
zuq::ai::ZUQAIListenerDelegate delegate;
}  // namespace

int main() {
    using namespace zuq::ai;
    // A write to a link or a log whose reader has gone fails with EPIPE instead of ending us.
    ::signal(SIGPIPE, SIG_IGN);
    zuq::xpc::Listener listener(ZUQAIServiceInfo::machServiceName);
    listener.set_delegate(&delegate);
    // A copy that finds the service already running leaves here without a word.
    listener.claim();
    const std::string line = "[ai] pid=" + std::to_string(::getpid()) +
                             " service=" + ZUQAIServiceInfo::machServiceName + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    listener.resume();
}
