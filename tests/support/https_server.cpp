/*
 * Runs an HTTP/1.1 server over TLS on a loopback port, with a certificate chain generated on the
 * spot and replies made by a handler the test supplies. TestCa builds the chain, start() loads it
 * into one SSL_CTX and then starts the listener, and the listener calls serve() with a socket and
 * a number for each connection. serve() does the handshake and repeats serve_one(), which parses
 * and records a request, runs the handler, sends the reply and says how the connection goes on.
 * The handler and the request log are shared with the test under mutex_, while a connection's own
 * state stays in a Connection local to serve().
 */
#include "tests/support/https_server.hpp"

#include "base/fd.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace zuq::test {

namespace {

// Tested only while the blank line is still missing, so a head can pass it by up to one 16384-byte
// read before it is accepted.
constexpr std::size_t kMaxHead = 64 * 1024;
// Both the size of the file read buffer and the upper limit of one body piece; a piece must never
// be larger than the buffer pread() fills.
constexpr std::size_t kFileChunk = 256 * 1024;

// Empties this thread's OpenSSL error queue into the message, so the whole chain of causes is
// reported and no old entry is left for a later failure.
[[noreturn]] void throw_openssl(const char* what) {
    std::string text = what;
    char buf[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buf, sizeof buf);
        text += ": ";
        text += buf;
    }
    throw std::runtime_error(text);
}

// F is called through a void-returning pointer type, which is why the BIO alias uses BIO_free_all:
// BIO_free returns int and would not match.
template <class T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

PkeyPtr make_key() {
    PkeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        throw_openssl("EC key generation");
    }
    return key;
}

// Values such as "hash" and "keyid:always" are computed from the certificates in the context. The
// subject must therefore already have its public key, and the issuer its own key identifier,
// before this is called.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    if (!ext) {
        throw_openssl(("certificate extension " + value).c_str());
    }
    // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked;
    // -1 appends it after those already present.
    const int ok = X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
    if (!ok) {
        throw_openssl("X509_add_ext");
    }
}

// A certificate for `key` with subject CN `cn`, issued by `issuer` (null: self-issued), not yet
// signed.
X509Ptr make_cert(EVP_PKEY* key, const char* cn, X509* issuer) {
    X509Ptr cert(X509_new());
    // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
    if (!cert || !X509_set_version(cert.get(), 2)) {
        throw_openssl("X509_new");
    }
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_new());
    // 63 random bits keep the serial positive and within 8 bytes. Every TestCa uses the same
    // issuer name, so the serial is what tells their certificates apart.
    if (!serial || !BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
        !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
        throw_openssl("serial number");
    }
    // Valid from an hour ago, which tolerates a clock that is slightly behind, until 30 days from
    // now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    // This is the certificate's own name object, not a copy: the entries added below change the
    // certificate directly, and the pointer must not be freed.
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("zuq tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
    if (!X509_set_pubkey(cert.get(), key)) {
        throw_openssl("X509_set_pubkey");
    }
    // A self-issued certificate is its own issuer for the extension context. It gets no authority
    // key identifier, since that would only repeat its subject key identifier.
    X509* signer = issuer ? issuer : cert.get();
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) {
        add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    }
    return cert;
}

// Must be the last step on a certificate: the signature covers the names, the key and the
// extensions, so a later change would invalidate it.
void sign(X509* cert, EVP_PKEY* key) {
    if (!X509_sign(cert, key, EVP_sha256())) {
        throw_openssl("X509_sign");
    }
}

// The data pointer refers to the BIO's own buffer, so the text is copied out before the caller's
// BioPtr frees it.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string cert_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || !PEM_write_bio_X509(bio.get(), cert)) {
        throw_openssl("PEM_write_bio_X509");
    }
    return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher and no password: the PEM is unencrypted, which lets start() read it back without a
    // prompt.
    if (!bio || !PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
        throw_openssl("PEM_write_bio_PrivateKey");
    }
    return bio_text(bio.get());
}

// Comparing the sizes first also keeps std::equal from reading past the end of b. The casts are
// needed because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Matches the needle anywhere, not as a separate list item: "close" is found in "keep-alive,
// Close" and would also be found in "closed".
bool icontains(std::string_view hay, std::string_view needle) {
    if (needle.size() > hay.size()) {
        return false;
    }
    for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (iequals(hay.substr(i, needle.size()), needle)) {
            return true;
        }
    }
    return false;
}

// The result is a view into the caller's characters and lives only as long as they do.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// The whole text must be decimal digits that fit 64 bits: "", "-1", "+5", "12a" and
// 18446744073709551616 all give none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t v = 0;
    if (s.empty()) {
        return std::nullopt;
    }
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) {
        return std::nullopt;
    }
    return v;
}

Reply reply_whole_file(const std::filesystem::path& path, std::uint64_t size, bool honour_range) {
    Reply reply = Reply::file(path, 0, size);
    if (honour_range) {
        reply.with_header("Accept-Ranges", "bytes");
    }
    return reply;
}

// Codes not listed still get a phrase, so a handler can send any status.
const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 408:
            return "Request Timeout";
        case 416:
            return "Range Not Satisfiable";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Status";
    }
}

// Continues after whatever SSL_write_ex accepted until nothing is left. A size of 0 succeeds
// without calling OpenSSL.
bool write_all(SSL* ssl, const char* data, std::size_t size) {
    while (size > 0) {
        std::size_t n = 0;
        if (SSL_write_ex(ssl, data, size, &n) != 1) {
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

int alpn_select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
    // ALPN lists hold length-prefixed names: one byte of 8, then the 8 characters. The literal's
    // closing NUL is not part of the list, hence sizeof minus 1, which is 9 bytes.
    static const unsigned char http11[] = "\x08http/1.1";
    unsigned char* selected = nullptr;
    if (SSL_select_next_proto(&selected, outlen, http11, sizeof http11 - 1, in, inlen) ==
        OPENSSL_NPN_NEGOTIATED) {
        *out = selected;
        return SSL_TLSEXT_ERR_OK;
    }
    // Without a common protocol the handshake goes on with no ALPN answer, so a client that offers
    // only other protocols still connects and is spoken to in HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// ---- TestCa ----

TestCa::TestCa(const std::vector<std::string>& dns_names) {
    // The CA is finished first because the server certificate takes its issuer name and authority
    // key identifier from it. The CA key is local to the constructor, so no further certificate
    // can be issued from this CA afterwards.
    PkeyPtr ca_key = make_key();
    X509Ptr ca = make_cert(ca_key.get(), "zuq test CA", nullptr);
    add_ext(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_ext(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    sign(ca.get(), ca_key.get());

    PkeyPtr key = make_key();
    X509Ptr cert = make_cert(key.get(), "localhost", ca.get());
    std::string san = "DNS:localhost,IP:127.0.0.1";
    for (const auto& name : dns_names) {
        // The names are pasted into a comma-separated OpenSSL value, where a comma inside a name
        // would start another entry.
        if (name.find_first_of(", \t\r\n") != std::string::npos || name.empty()) {
            throw std::invalid_argument("TestCa: bad DNS name \"" + name + "\"");
        }
        san += ",DNS:" + name;
    }
    add_ext(cert.get(), ca.get(), NID_subject_alt_name, san);
    add_ext(cert.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Signed with the CA's key, while the certificate itself carries the public half of the
    // server's key.
    sign(cert.get(), ca_key.get());

    ca_pem_ = zuq::test::cert_pem(ca.get());
    cert_pem_ = zuq::test::cert_pem(cert.get());
    key_pem_ = zuq::test::key_pem(key.get());
    ca_file_ = dir_ / "ca.pem";
    std::ofstream out(ca_file_, std::ios::binary);
    out << ca_pem_;
    // Closing flushes the buffered text, so the check below also catches a write that fails only
    // at that point.
    out.close();
    if (!out) {
        throw std::runtime_error("TestCa: cannot write " + ca_file_.string());
    }
}

// ---- Request ----

std::optional<std::string> Request::header(std::string_view name) const {
    // The first match wins; later headers with the same name can be seen only in `headers`.
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) {
            return v;
        }
    }
    return std::nullopt;
}

std::string Request::path() const {
    // Without a '?' find() gives npos, and substr() then returns the whole target.
    return target.substr(0, target.find('?'));
}

// Splits at the first '?': "/a?x=1?y" gives "x=1?y". A missing query and an empty one both give an
// empty string.
std::string Request::query() const {
    const auto q = target.find('?');
    return q == std::string::npos ? std::string() : target.substr(q + 1);
}

// ---- Reply ----

std::uint64_t Reply::body_size() const {
    // The size to announce. For a file it is the length the reply was built with, not compared
    // with the file itself.
    if (const auto* s = std::get_if<std::string>(&body)) {
        return s->size();
    }
    return std::get<FileBody>(body).length;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", std::move(content_type));
    r.body = std::move(body);
    return r;
}

// Does not touch the file. It is opened in send_body(), after the head has gone out, so a missing
// file shows up there as a broken reply and not as an error status.
Reply Reply::file(std::filesystem::path path, std::uint64_t offset, std::uint64_t length,
                  int status) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Content-Type", "application/octet-stream");
    r.body = FileBody{std::move(path), offset, length};
    return r;
}

Reply Reply::redirect(int status, std::string location) {
    Reply r;
    r.status = status;
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

Reply Reply::status_only(int code) {
    Reply r;
    r.status = code;
    return r;
}

// ---- HttpsServer ----

using base::Fd;

struct HttpsServer::Impl {
    SSL_CTX* ctx = nullptr;
    ~Impl() { SSL_CTX_free(ctx); }
};

// Lives for one serve() call. `in` carries over from one request to the next, so bytes of a
// following request that arrived early are not lost.
struct HttpsServer::Connection {
    std::size_t number = 0;
    int socket = -1;  // the listener's: open while the connection is served
    SSL* ssl = nullptr;
    std::string in;                 // bytes read and not yet parsed
    std::unique_ptr<char[]> chunk;  // the file read buffer, made on first use
};

// keep_alive reads another request, close ends TLS properly and lingers, and abort drops the
// connection without close_notify so that the client can tell the reply was broken off.
enum class HttpsServer::Next { keep_alive, close, abort };

// ca_file_ is initialised from own_ca_, so own_ca_ has to be declared before it in the class.
HttpsServer::HttpsServer(Handler handler, const std::vector<std::string>& dns_names)
    : own_ca_(std::make_unique<TestCa>(dns_names)),
      ca_file_(own_ca_->ca_file()),
      handler_(std::make_shared<const Handler>(std::move(handler))) {
    start(own_ca_->cert_pem(), own_ca_->key_pem());
}

// Lets several servers share one TestCa, so that a client which has loaded its CA file accepts
// them all.
HttpsServer::HttpsServer(Handler handler, const TestCa& ca)
    : ca_file_(ca.ca_file()), handler_(std::make_shared<const Handler>(std::move(handler))) {
    start(ca.cert_pem(), ca.key_pem());
}

// The context is complete before the listener starts, because a connection may be served as soon
// as it does.
void HttpsServer::start(const std::string& cert_pem, const std::string& key_pem) {
    impl_ = std::make_unique<Impl>();
    impl_->ctx = SSL_CTX_new(TLS_server_method());
    if (!impl_->ctx) {
        throw_openssl("SSL_CTX_new");
    }
    SSL_CTX* ctx = impl_->ctx;
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // AES-128-GCM first: the cheapest on both sides, so that a benchmark measures the client.
    SSL_CTX_set_ciphersuites(
        ctx, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
    SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_alpn_select_cb(ctx, alpn_select, nullptr);
    {
        // The BIO reads the string in place without copying it, so it must not outlive the string.
        BioPtr bio(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
        X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
        // The context takes its own reference, so the local certificate can be freed at the end of
        // the block; the same holds for the key below.
        if (!cert || SSL_CTX_use_certificate(ctx, cert.get()) != 1) {
            throw_openssl("server certificate");
        }
    }
    {
        BioPtr bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
        PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
        // The last check compares the key with the certificate already in the context, so the
        // certificate has to be loaded first.
        if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1 ||
            SSL_CTX_check_private_key(ctx) != 1) {
            throw_openssl("server key");
        }
    }

    listener_ = std::make_unique<LoopbackListener>("https");
    port_ = listener_->port();
    // The callback keeps `this`, so the server must stay at the same address until the listener
    // has stopped.
    listener_->start([this](int socket, std::size_t number) { serve(socket, number); });
}

// Stopping comes before the members are destroyed, since the connection threads use the context,
// the handler, the request log and the mutex.
HttpsServer::~HttpsServer() {
    listener_->stop();  // ends every connection and joins its thread
}

// "/a" and "a" give the same URL. Only one leading slash is dropped, so a path of "//a" keeps both
// in the result.
std::string HttpsServer::url(std::string_view host, std::string_view path) const {
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    return "https://" + std::string(host) + ":" + std::to_string(port_) + "/" + std::string(path);
}

// A request already being handled keeps the handler it picked up; the new one applies to requests
// recorded after the swap.
void HttpsServer::set_handler(Handler handler) {
    auto h = std::make_shared<const Handler>(std::move(handler));
    std::lock_guard lock(mutex_);
    handler_ = std::move(h);
}

// A copy taken under the lock. It can include a request whose handler is still running, because
// requests are recorded before the handler is called.
std::vector<Request> HttpsServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// Callers take true as the sign to give up waiting and leave. After false they look for themselves
// whether fd has input or the time is over.
bool HttpsServer::wait_stop(std::chrono::milliseconds timeout, int fd) const {
    return listener_->wait_stop(timeout, {fd});
}

// Returning ends the connection's use of the socket but does not close it, since the listener owns
// it.
void HttpsServer::serve(int socket, std::size_t number) {
    Connection c;
    c.number = number;
    c.socket = socket;
    // A write to a socket the client has closed fails with EPIPE instead of killing the process
    // (SIGPIPE is directed at the writing thread, and stays pending here).
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    const int fd = c.socket;
    // Stays abort when the handshake fails, which skips the closing sequence below.
    Next next = Next::abort;
    c.ssl = SSL_new(impl_->ctx);
    // SSL_set_fd does not take over the descriptor, so SSL_free() at the end leaves it open for
    // the listener.
    if (c.ssl && SSL_set_fd(c.ssl, fd) == 1 && SSL_accept(c.ssl) == 1) {
        do {
            next = serve_one(c);
        } while (next == Next::keep_alive && !stopping());
    }
    // A failed handshake, read or write leaves entries in this thread's error queue; they are
    // dropped before the next OpenSSL call.
    ERR_clear_error();
    if (next == Next::close && !stopping()) {
        // close_notify, then a lingering close: stop writing and read until the client closes
        // (or a second passes), so that unread input does not turn the close into a reset that
        // could destroy the end of the reply before the client has read it.
        SSL_shutdown(c.ssl);
        ::shutdown(fd, SHUT_WR);
        // A fixed end time: a client that keeps sending cannot stretch the wait beyond it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        char sink[4096];
        while (!wait_stop(std::chrono::ceil<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()),
                          fd)) {
            // The wait may have ended without input, so the read must not block. EAGAIN then falls
            // through to the deadline check, and 0 means the client has closed.
            const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) ||
                std::chrono::steady_clock::now() >= deadline) {
                break;
            }
        }
    }
    SSL_free(c.ssl);  // no close_notify unless sent above: an abort is abrupt
    c.ssl = nullptr;
}

// Takes one request from c.in, reading more as needed, and answers it. The handshake must be done;
// bytes beyond the request stay in c.in for the next call.
HttpsServer::Next HttpsServer::serve_one(Connection& c) {
    // A proper TLS close, a dropped connection and an error all give false; the callers treat them
    // alike.
    auto read_more = [&]() -> bool {
        char buf[16384];
        std::size_t n = 0;
        if (SSL_read_ex(c.ssl, buf, sizeof buf, &n) != 1) {
            return false;
        }
        c.in.append(buf, n);
        return true;
    };
    // Used only before the request is recorded, so a refused request never reaches the handler or
    // requests(). The connection is not kept, because where the next request would start is
    // unknown.
    auto refuse = [&](int status) {
        const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        return write_all(c.ssl, head.data(), head.size()) ? Next::close : Next::abort;
    };

    // ---- the request ----
    std::size_t end;
    // Searches the whole buffer after each read, so a blank line split between two reads is still
    // found.
    while ((end = c.in.find("\r\n\r\n")) == std::string::npos) {
        if (c.in.size() > kMaxHead) {
            return refuse(431);
        }
        if (!read_more()) {
            return Next::abort;  // the client closed (or the server is stopping)
        }
    }
    Request request;
    request.connection = c.number;
    // Null when the client named no host, as clients usually do when connecting to an IP address.
    if (const char* sni = SSL_get_servername(c.ssl, TLSEXT_NAMETYPE_host_name)) {
        request.sni = sni;
    }
    {
        // A view into c.in, so all parsing has to be finished before the erase below; the
        // request's fields are copies.
        std::string_view head(c.in.data(), end);
        const auto line_end = head.find("\r\n");
        const std::string_view line = head.substr(0, line_end);
        // Splitting at the first and last space keeps spaces inside the target: "GET /a b
        // HTTP/1.1" has the target "/a b". With a single space, as in "GET /a", both positions are
        // equal and the answer is 400.
        const auto sp1 = line.find(' ');
        const auto sp2 = line.rfind(' ');
        if (sp1 == std::string_view::npos || sp2 == sp1) {
            return refuse(400);
        }
        request.method = line.substr(0, sp1);
        request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        request.version = line.substr(sp2 + 1);
        std::string_view rest =
            line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
        while (!rest.empty()) {
            const auto e = rest.find("\r\n");
            const std::string_view h = rest.substr(0, e);
            rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
            // Only the first colon separates, so a value such as "localhost:8443" stays whole.
            // Lines without a colon are skipped, and repeated names are kept in order.
            const auto colon = h.find(':');
            if (colon != std::string_view::npos) {
                request.headers.emplace_back(std::string(trim(h.substr(0, colon))),
                                             std::string(trim(h.substr(colon + 1))));
            }
        }
    }
    // The 4 is the length of the blank-line terminator; what is left is the body or the start of
    // the next request.
    c.in.erase(0, end + 4);
    if (request.header("transfer-encoding")) {
        return refuse(501);  // no chunked request bodies
    }
    if (const auto length = request.header("content-length")) {
        const auto n = parse_u64(*length);
        // A body may be up to 1 GiB, that size included, which bounds what c.in can be made to
        // hold.
        if (!n || *n > (std::uint64_t{1} << 30)) {
            return refuse(400);
        }
        while (c.in.size() < *n) {
            if (!read_more()) {
                return Next::abort;
            }
        }
        request.body = c.in.substr(0, *n);
        c.in.erase(0, *n);
    }

    std::shared_ptr<const Handler> handler;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
        // Copying the pointer lets the handler run outside the lock: it can take its time, call
        // requests() or set_handler(), and stays alive when it is replaced meanwhile.
        handler = handler_;
    }
    Reply reply;
    try {
        reply = (*handler)(request);
    } catch (const std::exception& e) {
        reply = Reply::text(std::string("handler threw: ") + e.what() + "\n", 500);
    }
    // The delay falls between the handler and the first byte of the reply, so the client waits for
    // the status line.
    if (reply.delay.count() > 0 && wait_stop(reply.delay)) {
        return Next::abort;
    }

    // ---- the head ----
    const std::uint64_t size = reply.body_size();
    // A Content-Length from the handler is sent as given, even when it differs from the body. The
    // client may then misjudge where the reply ends, so such a connection is not reused.
    bool own_length = false;
    for (const auto& [k, v] : reply.headers) {
        own_length = own_length || iequals(k, "content-length");
    }
    const auto connection = request.header("connection");
    // cut_after and stall_after rule out reuse just by being set, even when they lie beyond the
    // end of the body.
    const bool keep_alive = request.version == "HTTP/1.1" &&
                            !(connection && icontains(*connection, "close")) && !reply.close &&
                            !reply.cut_after && !reply.stall_after && !own_length;
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) + "\r\n";
    for (const auto& [k, v] : reply.headers) {
        head += k + ": " + v + "\r\n";
    }
    if (!own_length) {
        head += "Content-Length: " + std::to_string(size) + "\r\n";
    }
    if (!keep_alive) {
        head += "Connection: close\r\n";
    }
    head += "\r\n";

    // ---- the body ----
    std::uint64_t count = request.method == "HEAD" ? 0 : size;
    if (reply.cut_after) {
        count = std::min(count, *reply.cut_after);
    }
    if (reply.stall_after) {
        count = std::min(count, *reply.stall_after);
    }
    const auto* text = std::get_if<std::string>(&reply.body);
    std::uint64_t in_head = 0;
    if (text && reply.bytes_per_second == 0) {
        head.append(*text, 0, static_cast<std::size_t>(count));  // one write for head and body
        // Clearing count makes send_body() return at once; in_head keeps the number for the byte
        // counter, which leaves out the head.
        in_head = count;
        count = 0;
    }
    if (!write_all(c.ssl, head.data(), head.size())) {
        return Next::abort;
    }
    body_bytes_sent_ += in_head;
    if (!send_body(c, reply, count)) {
        return Next::abort;
    }
    // Only a limit below the full size stalls or cuts. With size 10 and stall_after 10 the reply
    // is complete and the connection closes normally.
    if (reply.stall_after && *reply.stall_after < size) {
        wait_stop(std::chrono::milliseconds(-1), c.socket);  // until the client closes
        return Next::abort;
    }
    if (reply.cut_after && *reply.cut_after < size) {
        return Next::abort;
    }
    return keep_alive ? Next::keep_alive : Next::close;
}

// Sends the first count bytes of the body. False means the client is gone, the server is stopping
// or the file could not supply them; the head is out by then, so the caller can only abort.
bool HttpsServer::send_body(Connection& c, const Reply& reply, std::uint64_t count) {
    // Returns before the file is opened, so a HEAD reply needs no readable file.
    if (count == 0) {
        return true;
    }
    const auto* text = std::get_if<std::string>(&reply.body);
    const auto* file = std::get_if<FileBody>(&reply.body);
    Fd file_fd;
    if (file) {
        file_fd = Fd(::open(file->path.c_str(), O_RDONLY | O_CLOEXEC));
        if (file_fd.get() < 0) {
            return false;
        }
        // Kept in the connection, so later file replies on it reuse the buffer.
        if (!c.chunk) {
            c.chunk = std::make_unique<char[]>(kFileChunk);
        }
    }
    // With a rate, small pieces on a schedule: twenty a second.
    const std::uint64_t piece =
        reply.bytes_per_second > 0
            ? std::clamp<std::uint64_t>(reply.bytes_per_second / 20, 1, kFileChunk)
            : kFileChunk;
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t sent = 0;
    while (sent < count) {
        if (stopping()) {
            return false;
        }
        // At 1000 bytes a second a piece is 50 bytes, due every 50 ms. At 10 a second, 10 / 20 is
        // 0 and the clamp makes it 1 byte every 100 ms.
        const auto want = static_cast<std::size_t>(std::min(piece, count - sent));
        const char* data;
        std::size_t n;
        if (text) {
            data = text->data() + sent;
            n = want;
        } else {
            // May return less than asked for; `sent` grows by what was read, so the next round
            // continues right after it.
            const ssize_t got = ::pread(file_fd.get(), c.chunk.get(), want,
                                        static_cast<off_t>(file->offset + sent));
            if (got <= 0) {
                return false;  // the file is shorter than announced
            }
            data = c.chunk.get();
            n = static_cast<std::size_t>(got);
        }
        if (!write_all(c.ssl, data, n)) {
            return false;
        }
        sent += n;
        body_bytes_sent_ += n;
        // The due time is counted from the start and the total sent, so delays do not add up: at
        // 1000 bytes a second, the piece after the first 100 bytes is due at 100 ms. Nothing is
        // waited for after the last piece.
        if (reply.bytes_per_second > 0 && sent < count) {
            const auto due =
                start +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(static_cast<double>(sent) /
                                                  static_cast<double>(reply.bytes_per_second)));
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(
                due - std::chrono::steady_clock::now());
            // When sending is behind schedule the wait is zero or negative and the next piece goes
            // out at once. Negative values must not reach wait_stop(), where -1 waits without a
            // time limit.
            if (wait.count() > 0 && wait_stop(wait)) {
                return false;
            }
        }
    }
    return true;
}

// Honours a single range with a start, "bytes=a-b" or "bytes=a-". Several ranges, a suffix such as
// "bytes=-500" and malformed values get the whole file with the default status.
Reply HttpsServer::serve_file(const Request& request, const std::filesystem::path& path,
                              bool honour_range) {
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) {
        return Reply::status_only(404);
    }
    if (honour_range) {
        if (const auto range = request.header("range")) {
            std::string_view r = trim(*range);
            if (r.starts_with("bytes=") && r.find(',') == std::string_view::npos) {
                r.remove_prefix(6);
                const auto dash = r.find('-');
                if (dash == std::string_view::npos) {
                    return reply_whole_file(path, size, honour_range);
                }
                // In "bytes=-500" the part before the dash is empty and gives none, which leads to
                // the whole file.
                const auto first_value = parse_u64(trim(r.substr(0, dash)));
                const std::string_view last_text = trim(r.substr(dash + 1));
                const auto last = parse_u64(last_text);
                // An open end is accepted, but an end that is not a number or lies before the
                // start makes the header ignored.
                if (first_value && (last_text.empty() || (last && *last >= *first_value))) {
                    const std::uint64_t* first = &*first_value;
                    // For a file of 1000 bytes "bytes=1000-" is answered with 416. An empty file
                    // always ends here, so size - 1 below cannot wrap around.
                    if (*first >= size) {
                        return Reply::status_only(416).with_header(
                            "Content-Range", "bytes */" + std::to_string(size));
                    }
                    // The end is inclusive and limited to the last byte: with 1000 bytes,
                    // "bytes=900-2000" gives end 999, a length of 100 and "bytes 900-999/1000".
                    const std::uint64_t end = last ? std::min(*last, size - 1) : size - 1;
                    return Reply::file(path, *first, end - *first + 1, 206)
                        .with_header("Accept-Ranges", "bytes")
                        .with_header("Content-Range", "bytes " + std::to_string(*first) + "-" +
                                                          std::to_string(end) + "/" +
                                                          std::to_string(size));
                }
            }
        }
    }
    return reply_whole_file(path, size, honour_range);
}

}  // namespace zuq::test
