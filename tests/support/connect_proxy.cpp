/*
 * Accepts HTTP CONNECT requests on loopback and relays the tunnelled bytes. The listener hands
 * each client to serve(), which reads the request head, records the target, copies the test's
 * settings under mutex_, then either writes a refusal or dials the target's port and passes both
 * sockets to relay(). Settings and targets are shared between the test and the connection threads
 * through that mutex; the two counters are atomics. Both sockets of a tunnel are known to the
 * listener, so its stop() can end a relay that is blocked in poll().
 */
#include "tests/support/connect_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace zuq::test {

namespace {

using base::Fd;

// The size is checked before each read of up to 4096 bytes, so the buffered head can reach 16384 +
// 4096 = 20480 bytes before serve() gives up.
constexpr std::size_t kMaxHead = 16 * 1024;

// Writes all of `data`; false when the peer is gone (or the proxy shut the socket down).
bool send_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; otherwise SIGPIPE would
        // end the whole test program.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // send() may take only part of the data, so the rest goes round again.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool send_all(int fd, std::string_view text) {
    return send_all(fd, text.data(), text.size());
}

const char* reason(int status) {
    switch (status) {
        case 403:
            return "Forbidden";
        case 405:
            return "Method Not Allowed";
        case 407:
            return "Proxy Authentication Required";
        case 502:
            return "Bad Gateway";
        default:
            return "Refused";
    }
}

std::string refusal(int status) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    // A client learns from this challenge which scheme to answer with; a 407 must carry one.
    if (status == 407) {
        head += "Proxy-Authenticate: Basic realm=\"zuq tests\"\r\n";
    }
    // No body follows and the connection is not reused, so the client need not wait for more after
    // the blank line.
    head += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    return head;
}

// The port of "host:port" or "[v6]:port"; 0 when there is none.
std::uint16_t port_of(std::string_view authority) {
    // The last colon counts, because an IPv6 address has its own: "[::1]:443" gives 443, while
    // "[::1]" ends in a bracket and gives 0.
    const auto colon = authority.rfind(':');
    if (colon == std::string_view::npos || authority.ends_with(']')) {
        return 0;
    }
    const std::string_view digits = authority.substr(colon + 1);
    std::uint16_t port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // The digits must be used up to the end and fit 16 bits: "443x", "70000" and an empty port all
    // give 0, the same as an explicit port 0.
    return error == std::errc() && end == digits.data() + digits.size() ? port : 0;
}

// Returns an empty Fd on any failure, which serve() turns into a 502.
Fd connect_loopback(std::uint16_t port) {
    Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        return {};
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        return {};
    }
    // Small relayed writes go out at once instead of waiting for earlier data to be acknowledged.
    const int one = 1;
    ::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return socket;
}

}  // namespace

// The callback keeps this object's address and runs on the listener's threads, so the object must
// stay in place until the listener has stopped.
ConnectProxy::ConnectProxy() : listener_(std::make_unique<LoopbackListener>("proxy")) {
    listener_->start([this](int client, std::size_t) { serve(client); });
}

ConnectProxy::~ConnectProxy() {
    listener_->stop();  // ends every tunnel and joins its thread
}

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(port());
}

void ConnectProxy::refuse(int status) {
    std::lock_guard lock(mutex_);
    refuse_status_ = status;
}

void ConnectProxy::delay_answers(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    delay_ = delay;
}

std::vector<std::string> ConnectProxy::targets() const {
    std::lock_guard lock(mutex_);
    return targets_;
}

void ConnectProxy::serve(int client) {
    std::string in;
    std::size_t end;
    // Searches everything received so far, since the blank line may be split between two reads.
    while ((end = in.find("\r\n\r\n")) == std::string::npos && in.size() <= kMaxHead) {
        if (listener_->wait_stop(std::chrono::milliseconds(-1), {client})) {
            return;
        }
        char buffer[4096];
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) {
            return;
        }
        in.append(buffer, static_cast<std::size_t>(n));
    }
    // Reached when the head grew past the limit without a blank line; the client is dropped
    // without an answer.
    if (end == std::string::npos) {
        return;
    }
    const std::string_view line(in.data(), in.find("\r\n"));
    const auto first = line.find(' ');
    const auto last = line.rfind(' ');
    // In "CONNECT hub.test:443 HTTP/1.1" the spaces are at 7 and 20, so 12 characters are taken
    // from position 8. With one space or none, first equals last and the target is empty, which
    // leads to the 405 below.
    const std::string target(first == last ? std::string_view()
                                           : line.substr(first + 1, last - first - 1));
    int refuse = 0;
    std::chrono::milliseconds delay{0};
    {
        // One consistent copy is taken and the lock is dropped before the delay and the dialling,
        // so a slow connection does not block the setters or other connections. The target is
        // recorded even when the request is refused later.
        std::lock_guard lock(mutex_);
        targets_.push_back(target);
        refuse = refuse_status_;
        delay = delay_;
    }
    // A malformed request gets 405 even when the test has set another status.
    if (line.substr(0, first) != "CONNECT" || port_of(target) == 0) {
        refuse = 405;
    }
    // The delay comes before refusals as well as before tunnels.
    if (delay.count() > 0 && listener_->wait_stop(delay)) {
        return;
    }
    Fd server;
    if (refuse == 0) {
        server = connect_loopback(port_of(target));
        refuse = server ? 0 : 502;
    }
    if (refuse != 0) {
        send_all(client, refusal(refuse));
        return;
    }
    // From here the stop also shuts down the server's socket. It has to be forgotten before
    // `server` closes, or the listener would keep a descriptor number that may be reused.
    listener_->watch(server.get());
    // Counted before the answer goes out, so a client that has seen the 200 finds its tunnel in
    // tunnels().
    ++tunnels_;
    if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
        // A client may send tunnel data right behind the head; what follows the four bytes of the
        // blank line belongs to the server.
        relay(client, server.get(), in.substr(end + 4));
    }
    listener_->forget(server.get());
}

// Both directions until both have ended; one side's end of input becomes the other side's.
void ConnectProxy::relay(int client, int server, const std::string& early) {
    if (!early.empty() && !send_all(server, early)) {
        return;
    }
    bool from_client = true;  // still reading the client
    bool from_server = true;  // still reading the server
    char buffer[64 * 1024];
    while ((from_client || from_server) && !listener_->stopping()) {
        // poll() ignores a negative descriptor, so a side that has ended does not wake the loop
        // again and again.
        pollfd fds[2] = {{from_client ? client : -1, POLLIN, 0},
                         {from_server ? server : -1, POLLIN, 0}};
        // The stop shuts both sockets down, which wakes this poll.
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
            return;
        }
        for (int side = 0; side < 2; ++side) {
            // Any event leads to recv(), not just POLLIN: a hang-up or an error then shows up as
            // its result. After an interrupted poll both fields are still 0.
            if (!fds[side].revents) {
                continue;
            }
            const int from = side == 0 ? client : server;
            const int to = side == 0 ? server : client;
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            // An error counts as the end of input. Only the write half of the other socket is shut
            // down, so the opposite direction keeps flowing.
            if (n <= 0) {
                (side == 0 ? from_client : from_server) = false;
                ::shutdown(to, SHUT_WR);
                continue;
            }
            if (!send_all(to, buffer, static_cast<std::size_t>(n))) {
                return;
            }
            if (side == 1) {
                bytes_to_clients_ += static_cast<std::uint64_t>(n);
            }
        }
    }
}

ProxyVariables::ProxyVariables(const ConnectProxy& proxy, const char* variable) {
    const std::string url = proxy.url();
    for (const char* name :
         {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        // The match is case-sensitive: choosing "https_proxy" removes "HTTPS_PROXY". A name
        // outside this list would leave all six removed.
        const bool chosen = std::strcmp(name, variable) == 0;
        scoped_.push_back(std::make_unique<ScopedEnv>(name, chosen ? url.c_str() : nullptr));
    }
}

}  // namespace zuq::test
