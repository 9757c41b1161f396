#pragma once

// Material for tests of the software-update component: archives with chosen (also hostile)
// entries, Ed25519 key pairs that sign like a publisher would, and application folders with an
// Info.plist and a small shell-script executable. Failures throw std::runtime_error.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/read_file.hpp"

namespace zuq::test {

struct ArchiveEntry {
    enum class Type { file, directory, symlink, hardlink, fifo };
    std::string path;
    Type type = Type::file;
    std::string data;  // a file's content, or a link's target
    int mode = 0644;
};

enum class ArchiveFormat { tarGz, tarXz, zip };

std::string makeArchive(const std::vector<ArchiveEntry>& entries, ArchiveFormat format);

// The whole content of a file; empty when it cannot be read.

std::string base64(std::span<const unsigned char> bytes);
std::string base64(std::string_view bytes);

class Ed25519Key {
  public:
    Ed25519Key();  // a fresh key pair
    ~Ed25519Key();
    Ed25519Key(const Ed25519Key&) = delete;
    Ed25519Key& operator=(const Ed25519Key&) = delete;

    std::string publicKeyBase64() const;
    std::string signBase64(std::string_view message) const;

  private:
    struct Key;
    std::unique_ptr<Key> key_;
};

// An application as the updater sees it.
struct Application {
    std::string executable = "Zuq";
    std::string shortVersion = "1.0";
    std::string publicKey;               // the public EdDSA key entry
    std::optional<std::string> feedUrl;  // the feed entry
    // The executable's script; by default it writes "<shortVersion>\n" to `ranMarker`.
    std::optional<std::string> script;
    std::filesystem::path ranMarker;
};

std::string applicationPlist(const Application& application);
std::string executableScript(const Application& application);
// Writes <folder>/Contents/Info.plist and <folder>/Contents/MacOS/<executable> (mode 0755).
void writeApplication(const std::filesystem::path& folder, const Application& application);
// The same application as archive entries under the folder name `root`.
std::vector<ArchiveEntry> applicationEntries(const std::string& root,
                                             const Application& application);
// An executable's script that adds a line (its process id) to `copies` each time it starts, so
// that a second start shows.
std::string countingScript(const std::filesystem::path& copies);

// The names in `folder`, sorted: what lies beside an application.
std::vector<std::string> namesIn(const std::filesystem::path& folder);

}  // namespace zuq::test
