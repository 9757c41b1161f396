#include "updater/ZUQUpdateChannel.hpp"

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "updater/paths.hpp"

namespace zuq::updater {
namespace {

// The file holds one channel name; a file far larger is not one.
constexpr std::size_t kMaxChannelBytes = 1024 * 1024;

}  // namespace

std::optional<ZUQUpdateChannel> ZUQUpdateChannel::stored(const platform::FileManager& fileManager) {
    auto path = dataFile(fileManager, "update-channel");
    if (!path) {
        return std::nullopt;
    }
    auto text = base::read_file(*path, kMaxChannelBytes);
    if (!text || !base::utf8::is_valid(*text)) {
        return std::nullopt;
    }
    return fromRawValue(base::utf8::trim_white_space(*text));
}

}  // namespace zuq::updater
