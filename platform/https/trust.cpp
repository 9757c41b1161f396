#include "platform/https/trust.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/file.hpp"

namespace zuq::https {

namespace {

// A CA bundle larger than this is not one: the system's holds a few hundred kilobytes.
constexpr std::size_t kMaxBundleBytes = 64 * 1024 * 1024;

std::string quoted(const std::filesystem::path& path) {
    std::string text;
    text.reserve(path.native().size() + 2);
    text += '"';
    text += path.native();
    text += '"';
    return text;
}

}  // namespace

std::expected<void, std::string> global_init() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] {
        // OpenSSL frees its global state from an exit handler by default. A process may end
        // (the update component's relaunch ends it from its main thread) while a transfer is
        // still in TLS on another thread, which would then use what is being freed. Asked before
        // libcurl first initialises OpenSSL; the process's end releases everything anyway.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        result = curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    if (result != CURLE_OK) {
        return std::unexpected(std::string("libcurl initialisation failed: ") +
                               curl_easy_strerror(result));
    }
    return {};
}

std::filesystem::path system_bundle_path(CURL* handle) {
#if LIBCURL_VERSION_NUM >= 0x075400  // CURLINFO_CAINFO: 7.84.0
    char* path = nullptr;
    if (handle && curl_easy_getinfo(handle, CURLINFO_CAINFO, &path) == CURLE_OK && path && *path) {
        return path;
    }
#else
    (void)handle;
#endif
    return "/etc/ssl/certs/ca-certificates.crt";
}

std::expected<std::string, std::string> combined_bundle(const std::filesystem::path& system_bundle,
                                                        const std::filesystem::path& extra_file) {
    auto extra = base::read_file(extra_file, kMaxBundleBytes);
    if (!extra) {
        return std::unexpected(std::string(kCaFileVariable) + ": cannot read " +
                               quoted(extra_file) + ": " + extra.error().message());
    }
    if (extra->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
        return std::unexpected(std::string(kCaFileVariable) + ": " + quoted(extra_file) +
                               " holds no PEM certificate");
    }
    std::string bundle;
    if (!system_bundle.empty()) {
        if (auto system = base::read_file(system_bundle, kMaxBundleBytes)) {
            bundle = std::move(*system);
        }
    }
    if (!bundle.empty() && bundle.back() != '\n') {
        bundle += '\n';
    }
    bundle += *extra;
    return bundle;
}

std::expected<void, std::string> configure_trust(CURL* handle) {
    const char* extra = std::getenv(kCaFileVariable);
    if (!extra || !*extra) {
        return {};
    }
    auto bundle = combined_bundle(system_bundle_path(handle), extra);
    if (!bundle) {
        return std::unexpected(bundle.error());
    }
    curl_blob blob{bundle->data(), bundle->size(), CURL_BLOB_COPY};
    for (const CURLoption option : {CURLOPT_CAINFO_BLOB, CURLOPT_PROXY_CAINFO_BLOB}) {
        const CURLcode code = curl_easy_setopt(handle, option, &blob);
        if (code != CURLE_OK) {
            return std::unexpected(std::string(kCaFileVariable) + ": libcurl takes no CA bundle " +
                                   "from memory: " + curl_easy_strerror(code));
        }
    }
    return {};
}

}  // namespace zuq::https
