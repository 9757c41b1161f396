#pragma once

// Ed25519 signatures over whole update archives, checked with OpenSSL. Keys and signatures are
// written in base64 (the public key in the host bundle, the signature in the appcast); both are
// decoded strictly: the standard alphabet, "=" padding to a multiple of four, nothing else (no
// white space, no line breaks).

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zuq::update_framework {

std::expected<std::vector<unsigned char>, std::string> decodeBase64(std::string_view text);

// Succeeds when `signatureBase64` (64 bytes) is a valid signature of `message` under
// `publicKeyBase64` (32 bytes); otherwise says why not. Thread-safe.
std::expected<void, std::string> verifyEd25519(std::string_view publicKeyBase64,
                                               std::string_view signatureBase64,
                                               std::span<const unsigned char> message);

// The same over the whole content of a regular file, read through a private mapping.
std::expected<void, std::string> verifyEd25519File(std::string_view publicKeyBase64,
                                                   std::string_view signatureBase64,
                                                   const std::filesystem::path& file);

}  // namespace zuq::update_framework
