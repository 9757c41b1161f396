/*
 * Checks Ed25519 signatures with OpenSSL, over bytes in memory or over a whole file.
 * verifyEd25519File maps the file and passes its bytes to verifyEd25519, which decodes key and
 * signature with decodeBase64, checks their sizes and only then calls OpenSSL. Failures, from a
 * bad character to a mismatch, come back as an error text, so a caller has one result to test. No
 * changing state is shared between calls.
 */
#include "updater/framework/signature.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "base/fd.hpp"

namespace zuq::update_framework {

namespace {

constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

bool isBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// A read-only private mapping of a whole file, unmapped on destruction.
class Mapping {
  public:
    // The checks run on the opened descriptor, so the file tested is the one mapped; O_NOFOLLOW
    // makes the open fail when the last path component is a symbolic link. A mapping stays valid
    // after its descriptor closes, so only address and size are kept.
    static std::expected<Mapping, std::string> of(const std::filesystem::path& file) {
        base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) {
            return std::unexpected("cannot open " + file.string() + ": " + std::strerror(errno));
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            return std::unexpected(file.string() + " is not a regular file");
        }
        Mapping mapping;
        mapping.size_ = static_cast<std::size_t>(info.st_size);
        // mmap refuses a length of zero, so an empty file becomes a null pointer with size 0, and
        // the destructor has nothing to unmap.
        if (mapping.size_ == 0) {
            return mapping;
        }
        void* data = ::mmap(nullptr, mapping.size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (data == MAP_FAILED) {
            return std::unexpected("cannot map " + file.string() + ": " + std::strerror(errno));
        }
        mapping.data_ = static_cast<const unsigned char*>(data);
        return mapping;
    }
    // The source is left with a null pointer, so just one of the two objects unmaps the pages.
    Mapping(Mapping&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Mapping& operator=(Mapping&&) = delete;
    Mapping(const Mapping&) = delete;
    ~Mapping() {
        if (data_) {
            ::munmap(const_cast<unsigned char*>(data_), size_);
        }
    }
    std::span<const unsigned char> bytes() const { return {data_, size_}; }

  private:
    Mapping() = default;
    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

std::expected<std::vector<unsigned char>, std::string> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) {
        return std::unexpected("base64 text whose length is not a multiple of four");
    }
    // Counts at most two trailing "=" signs. A third falls inside the range checked below and is
    // refused, as is one in the middle of the text.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    }
    for (std::size_t i = 0; i < text.size() - padding; ++i) {
        if (!isBase64Letter(text[i])) {
            return std::unexpected("a character outside the base64 alphabet");
        }
    }
    // Three bytes for four characters, padding included: a 32-byte key is 44 characters with one
    // "=", so 33 bytes are decoded and the final resize drops the last.
    std::vector<unsigned char> bytes(text.size() / 4 * 3);
    if (text.empty()) {
        return bytes;
    }
    // EVP_DecodeBlock would skip surrounding blanks and counts padding as zero bytes; the text is
    // checked above and the padding taken off below.
    const int decoded =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (decoded < 0 || static_cast<std::size_t>(decoded) != bytes.size()) {
        return std::unexpected("text that is not base64");
    }
    bytes.resize(bytes.size() - padding);
    return bytes;
}

std::expected<void, std::string> verifyEd25519(std::string_view publicKeyBase64,
                                               std::string_view signatureBase64,
                                               std::span<const unsigned char> message) {
    const auto key = decodeBase64(publicKeyBase64);
    if (!key || key->size() != kPublicKeyBytes) {
        return std::unexpected("the public EdDSA key is not 32 bytes of base64");
    }
    const auto signature = decodeBase64(signatureBase64);
    if (!signature || signature->size() != kSignatureBytes) {
        return std::unexpected("the EdDSA signature is not 64 bytes of base64");
    }
    std::unique_ptr<EVP_PKEY, KeyDeleter> publicKey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()));
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context(EVP_MD_CTX_new());
    if (!publicKey || !context) {
        return std::unexpected("the public EdDSA key is not usable");
    }
    // Ed25519 hashes internally: no digest is named, and the message goes in whole.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, publicKey.get()) != 1) {
        return std::unexpected("the public EdDSA key is not usable");
    }
    // An empty span may hold a null pointer, as the mapping of an empty file does; this byte gives
    // OpenSSL a real address while the length stays 0.
    static const unsigned char kEmpty = 0;
    // Only 1 means a match; a mismatch and an internal error both give other values and are
    // refused alike.
    if (EVP_DigestVerify(context.get(), signature->data(), signature->size(),
                         message.empty() ? &kEmpty : message.data(), message.size()) != 1) {
        return std::unexpected("the EdDSA signature does not match");
    }
    return {};
}

std::expected<void, std::string> verifyEd25519File(std::string_view publicKeyBase64,
                                                   std::string_view signatureBase64,
                                                   const std::filesystem::path& file) {
    // Held until the return, since the span passed on points into its pages.
    auto mapping = Mapping::of(file);
    if (!mapping) {
        return std::unexpected(mapping.error());
    }
    return verifyEd25519(publicKeyBase64, signatureBase64, mapping->bytes());
}

}  // namespace zuq::update_framework
