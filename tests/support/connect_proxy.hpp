#pragma once

// A small HTTP CONNECT proxy on loopback, for tests of HTTPS clients behind a company proxy.
//
// ConnectProxy listens on 127.0.0.1 on an ephemeral port, one named thread per connection. Each
// connection carries one CONNECT request: the proxy either refuses it with the status set by
// refuse() (407 and the like) and closes, or opens a tunnel to 127.0.0.1 at the requested port,
// whatever the host name (every test host lives on loopback, so nothing leaves the machine),
// answers "HTTP/1.1 200 Connection established" and relays bytes both ways, passing on each
// side's close, until both sides have closed. It records each CONNECT's target and counts the
// tunnels and the bytes it relayed, so that a test proves its traffic went through it. The
// destructor ends every tunnel at once and joins every thread.
//
// ProxyVariables points a client at it the way a user does: one of the usual variables set to the
// proxy's URL, the others (and no_proxy / NO_PROXY, which could bypass it) removed for the scope.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/loopback_listener.hpp"
#include "tests/support/scoped_env.hpp"

namespace zuq::test {

class ConnectProxy {
  public:
    // Starts listening at once. Throws std::system_error on failure.
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const { return listener_->port(); }
    // "http://127.0.0.1:PORT", for https_proxy and its kin.
    std::string url() const;

    // Later CONNECT requests get this status (for instance 407, with a Proxy-Authenticate
    // header) and no tunnel; 0 tunnels again. Thread-safe.
    void refuse(int status);
    // Later answers to a CONNECT wait this long first (the proxy's stop ends the wait), for a
    // connection phase that takes time. Thread-safe.
    void delay_answers(std::chrono::milliseconds delay);

    // The target of every CONNECT received, as sent ("hub.test:443"), in order of arrival.
    std::vector<std::string> targets() const;
    // Tunnels opened so far.
    std::size_t tunnels() const { return tunnels_.load(); }
    // Bytes relayed from the servers to the clients so far, over every tunnel.
    std::uint64_t bytes_to_clients() const { return bytes_to_clients_.load(); }

  private:
    void serve(int client);
    void relay(int client, int server, const std::string& early);

    std::atomic<std::size_t> tunnels_{0};
    std::atomic<std::uint64_t> bytes_to_clients_{0};

    mutable std::mutex mutex_;  // guards the three below
    int refuse_status_ = 0;
    std::chrono::milliseconds delay_{0};
    std::vector<std::string> targets_;
    // Made last and stopped first: the connections' threads use everything above.
    std::unique_ptr<LoopbackListener> listener_;
};

// Sets `variable` (https_proxy, HTTPS_PROXY, all_proxy or ALL_PROXY) to the proxy's URL and removes
// the other proxy variables for the scope, then puts everything back. Make it before the transfers
// start and let it go after they end: the environment is the process's.
class ProxyVariables {
  public:
    ProxyVariables(const ConnectProxy& proxy, const char* variable = "https_proxy");

  private:
    std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

}  // namespace zuq::test
