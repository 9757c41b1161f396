/*
 * Makes the input of update tests: archives in memory, signing keys, and applications in two
 * forms. applicationPlist() and executableScript() produce an application's content, which
 * writeApplication() puts on disk and applicationEntries() lists for makeArchive(), so both forms
 * start from the same text. Ed25519Key can sign the finished archive bytes; its signature and
 * public key both leave as text through base64().
 */
#include "tests/support/update_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/file.hpp"
#include "tests/support/info_plist.hpp"
#include "updater/framework/names.hpp"

namespace zuq::test {

namespace {

la_ssize_t appendTo(archive*, void* context, const void* buffer, size_t length) {
    // `context` is the string whose address makeArchive() gave to archive_write_open(). Returning
    // the full length tells libarchive that nothing is left to write again.
    static_cast<std::string*>(context)->append(static_cast<const char*>(buffer), length);
    return static_cast<la_ssize_t>(length);
}

void check(int status, archive* a) {
    // libarchive's codes are negative and fall with severity, so success and ARCHIVE_WARN pass
    // while ARCHIVE_FAILED and ARCHIVE_FATAL throw. The message may be null, hence the fallback
    // text.
    if (status < ARCHIVE_WARN) {
        throw std::runtime_error(archive_error_string(a) ? archive_error_string(a) : "archive");
    }
}

}  // namespace

std::string makeArchive(const std::vector<ArchiveEntry>& entries, ArchiveFormat format) {
    std::string bytes;
    archive* a = archive_write_new();
    switch (format) {
        case ArchiveFormat::tarGz:
            archive_write_set_format_pax_restricted(a);
            archive_write_add_filter_gzip(a);
            break;
        case ArchiveFormat::tarXz:
            archive_write_set_format_pax_restricted(a);
            archive_write_add_filter_xz(a);
            break;
        case ArchiveFormat::zip:
            archive_write_set_format_zip(a);
            break;
    }
    // A last block size of 1 turns off padding, so the output ends where the compressed or zipped
    // data ends.
    archive_write_set_bytes_in_last_block(a, 1);
    check(archive_write_open(a, &bytes, nullptr, appendTo, nullptr), a);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
        switch (e.type) {
            case ArchiveEntry::Type::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size goes into the header ahead of the content, so it must be set before
                // archive_write_header() and match the bytes written afterwards.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
                break;
            case ArchiveEntry::Type::directory:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case ArchiveEntry::Type::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.data.c_str());
                break;
            case ArchiveEntry::Type::hardlink:
                // A hard link is a regular entry with a link target. Its `data` holds that target
                // and not content, so no size is set and no body is written below.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.data.c_str());
                break;
            case ArchiveEntry::Type::fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
        }
        check(archive_write_header(a, entry), a);
        if (e.type == ArchiveEntry::Type::file && !e.data.empty()) {
            archive_write_data(a, e.data.data(), e.data.size());
        }
        archive_entry_free(entry);
    }
    // Closing flushes the filter and writes the end of the archive through appendTo(), so `bytes`
    // is complete only after this call.
    check(archive_write_close(a), a);
    archive_write_free(a);
    return bytes;
}

std::string base64(std::span<const unsigned char> bytes) {
    // Every started group of three bytes takes four characters: 32 bytes give 4 * (34 / 3) = 44,
    // and 64 give 4 * (66 / 3) = 88. EVP_EncodeBlock() also writes a closing zero, which lands on
    // the string's own terminator.
    std::string text(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::string base64(std::string_view bytes) {
    return base64(std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// Holding the OpenSSL pointer here keeps its headers out of the fixture's header. The destructor
// also covers a failed key generation, as EVP_PKEY_free() accepts null.
struct Ed25519Key::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

Ed25519Key::Ed25519Key() : key_(std::make_unique<Key>()) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!key_->pkey) {
        throw std::runtime_error("cannot make an Ed25519 key");
    }
}

// Defined here because unique_ptr needs the complete Key type to delete it.
Ed25519Key::~Ed25519Key() = default;

std::string Ed25519Key::publicKeyBase64() const {
    unsigned char raw[32];
    // In: the room in the buffer; out: the bytes written. A raw Ed25519 public key has 32.
    std::size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key_->pkey, raw, &size) != 1) {
        throw std::runtime_error("cannot read the public key");
    }
    return base64(std::span<const unsigned char>(raw, size));
}

std::string Ed25519Key::signBase64(std::string_view message) const {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    unsigned char signature[64];
    std::size_t size = sizeof signature;
    const bool ok =
        context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
        EVP_DigestSign(context, signature, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    // Freed before the check, so that the throw does not leak it.
    EVP_MD_CTX_free(context);
    if (!ok) {
        throw std::runtime_error("cannot sign");
    }
    return base64(std::span<const unsigned char>(signature, size));
}

std::string applicationPlist(const Application& application) {
    InfoStrings strings{{"CFBundleExecutable", application.executable},
                        {"CFBundleShortVersionString", application.shortVersion}};
    // An empty key leaves the entry out. The feed address is an optional instead, so a test can
    // tell a missing entry from an empty one.
    if (!application.publicKey.empty()) {
        strings.emplace_back(update_framework::kPublicEDKeyKey, application.publicKey);
    }
    if (application.feedUrl) {
        strings.emplace_back(update_framework::kFeedURLKey, *application.feedUrl);
    }
    return infoPlist(strings);
}

std::string executableScript(const Application& application) {
    // A script that is set is used even when it is empty.
    if (application.script) {
        return *application.script;
    }
    // With version 1.0 the second line is: echo 1.0 > '<marker>'. The quotes allow blanks in the
    // path, but a single quote in it would end them early.
    return "#!/bin/sh\necho " + application.shortVersion + " > '" + application.ranMarker.string() +
           "'\n";
}

void writeApplication(const std::filesystem::path& folder, const Application& application) {
    writeBundle(folder, applicationPlist(application));
    std::filesystem::create_directories(folder / "Contents" / "MacOS");
    const auto executable = folder / "Contents" / "MacOS" / application.executable;
    // The stream is closed at the end of this statement; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream(executable) << executableScript(application);
    std::filesystem::permissions(executable, std::filesystem::perms(0755));
}

std::vector<ArchiveEntry> applicationEntries(const std::string& root,
                                             const Application& application) {
    using Type = ArchiveEntry::Type;
    // Parents come before their children, so the entries can be unpacked in order. Paths are
    // joined with a slash, so `root` is given without one at its end.
    return {
        {root, Type::directory, "", 0755},
        {root + "/Contents", Type::directory, "", 0755},
        {root + "/Contents/Info.plist", Type::file, applicationPlist(application), 0644},
        {root + "/Contents/MacOS", Type::directory, "", 0755},
        {root + "/Contents/MacOS/" + application.executable, Type::file,
         executableScript(application), 0755},
    };
}

std::string countingScript(const std::filesystem::path& copies) {
    // $$ is the shell's own process id, and >> keeps the lines of earlier starts, so the line
    // count is the number of starts.
    return "#!/bin/sh\necho $$ >> '" + copies.string() + "'\n";
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order; sorting lets a test compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace zuq::test
