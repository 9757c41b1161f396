#pragma once

// A loopback HTTPS/1.1 server for tests and benchmarks of HTTPS clients.
//
// TestCa makes a certificate authority and a server certificate at run time (EC P-256, SHA-256),
// the server certificate naming `localhost`, IP 127.0.0.1 and the DNS names the caller gives
// (wildcards such as "*.hub.test" allowed). The CA certificate is written as PEM to a file in a
// temporary folder, for a client's CURLOPT_CAINFO or ZUQ_CA_FILE.
//
// HttpsServer listens on 127.0.0.1 on an ephemeral port, one named thread per connection, and
// answers every request with what the handler returns. Connections are kept alive unless the
// client or the reply asks otherwise. The reply body is a string or a slice of a file, streamed
// with pread into a 256 KiB buffer, so that a gigabyte is served at little CPU cost beyond the
// encryption (TLS 1.3 with AES-128-GCM preferred). A reply can also misbehave: wait before its
// head, trickle its body at a set rate, cut the connection after some body bytes, or stall after
// them. HEAD gets the head alone. The destructor stops everything at once (stalled and blocked
// transfers too) and joins every thread.
//
// A handler runs on the connection's thread; it may be called from several threads at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tests/support/loopback_listener.hpp"
#include "tests/support/temp_dir.hpp"

namespace zuq::test {

class TestCa {
  public:
    // Throws std::runtime_error when OpenSSL fails.
    explicit TestCa(const std::vector<std::string>& dns_names = {});
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    // The CA certificate, PEM, in a file that lives as long as this object.
    const std::filesystem::path& ca_file() const { return ca_file_; }
    const std::string& ca_pem() const { return ca_pem_; }
    // The server certificate and its private key (PKCS#8), PEM.
    const std::string& cert_pem() const { return cert_pem_; }
    const std::string& key_pem() const { return key_pem_; }

  private:
    TempDir dir_;
    std::filesystem::path ca_file_;
    std::string ca_pem_;
    std::string cert_pem_;
    std::string key_pem_;
};

struct Request {
    std::string method;   // "GET"
    std::string target;   // path and query as sent: "/models/a.bin?rev=2"
    std::string version;  // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
    std::string body;            // read when the request has a Content-Length
    std::string sni;             // the TLS server name the client sent, empty when none
    std::size_t connection = 0;  // which connection carried it: 1 for the first accepted

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    std::string path() const;   // the target before '?'
    std::string query() const;  // the target after '?', empty when none
};

// A slice of a file, read when it is sent. When the file turns out shorter, the connection is
// closed after what there was.
struct FileBody {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Reply {
    int status = 200;
    // Sent after the status line. Content-Length and Connection are added by the server; a
    // Content-Length given here is sent instead of the body's (and the connection is closed after
    // the body), for tests of a server that announces a wrong length.
    std::vector<std::pair<std::string, std::string>> headers;
    std::variant<std::string, FileBody> body;

    // Closes the connection abruptly (no TLS close_notify) after this many body bytes, the full
    // Content-Length having been announced. libcurl 7.88 reports CURLE_PARTIAL_FILE.
    std::optional<std::uint64_t> cut_after;
    // Sends this many body bytes, then nothing more: the connection stays open until the client
    // closes it or the server stops.
    std::optional<std::uint64_t> stall_after;
    // Waits this long before the head (the server's stop ends the wait).
    std::chrono::milliseconds delay{0};
    // Sends the body at about this many bytes a second (0: as fast as the client reads), for a
    // transfer that is slow but never stalls.
    std::uint64_t bytes_per_second = 0;
    // Sends "Connection: close" and closes after the reply.
    bool close = false;

    std::uint64_t body_size() const;

    Reply& with_header(std::string name, std::string value) {
        headers.emplace_back(std::move(name), std::move(value));
        return *this;
    }

    static Reply text(std::string body, int status = 200,
                      std::string content_type = "text/plain; charset=utf-8");
    static Reply file(std::filesystem::path path, std::uint64_t offset, std::uint64_t length,
                      int status = 200);
    // `status` with a Location header and an empty body.
    static Reply redirect(int status, std::string location);
    // `code` with an empty body.
    static Reply status_only(int code);
};

class HttpsServer {
  public:
    using Handler = std::function<Reply(const Request&)>;

    // Starts listening at once with a certificate of its own, naming `dns_names` besides
    // localhost and 127.0.0.1. Throws std::runtime_error or std::system_error on failure.
    explicit HttpsServer(Handler handler, const std::vector<std::string>& dns_names = {});
    // The same with the server certificate of `ca` (so two servers can share one CA). Its PEM
    // texts are copied; ca_file() is its file, which lives as long as `ca`.
    HttpsServer(Handler handler, const TestCa& ca);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://HOST:PORT/PATH"; a leading '/' of `path` is not doubled.
    std::string url(std::string_view host = "localhost", std::string_view path = "") const;
    // The CA certificate file to trust.
    const std::filesystem::path& ca_file() const { return ca_file_; }

    // Thread-safe; requests that arrive afterwards get the new handler.
    void set_handler(Handler handler);

    // Every request received so far, in order of arrival (recorded before the handler runs).
    std::vector<Request> requests() const;
    // Connections accepted so far.
    std::size_t connections() const { return listener_->connections(); }
    // Body bytes written to clients so far, over every reply (what the client may not have read).
    std::uint64_t body_bytes_sent() const { return body_bytes_sent_.load(); }

    // A whole file (200), or with `honour_range` and "Range: bytes=N-" (or "bytes=N-M") a 206
    // with "Content-Range: bytes N-END/SIZE", or a 416 with "Content-Range: bytes */SIZE" when
    // N >= SIZE. A missing file is a 404. A Range header it cannot read is ignored (200).
    static Reply serve_file(const Request& request, const std::filesystem::path& path,
                            bool honour_range);

  private:
    struct Connection;
    struct Impl;  // the TLS context

    void start(const std::string& cert_pem, const std::string& key_pem);
    void serve(int socket, std::size_t number);
    enum class Next;
    Next serve_one(Connection& connection);
    bool send_body(Connection& connection, const Reply& reply, std::uint64_t count);
    // True when the server stops within `timeout` (negative: no limit); false when it passed, or
    // when `fd` (if not -1) became readable or closed first.
    bool wait_stop(std::chrono::milliseconds timeout, int fd = -1) const;
    bool stopping() const { return listener_->stopping(); }

    std::unique_ptr<TestCa> own_ca_;
    std::filesystem::path ca_file_;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> body_bytes_sent_{0};

    mutable std::mutex mutex_;
    std::shared_ptr<const Handler> handler_;
    std::vector<Request> requests_;
    // Made last by start() and stopped first by the destructor: the connections' threads use
    // everything above.
    std::unique_ptr<LoopbackListener> listener_;
};

}  // namespace zuq::test
