#include "updater/ZUQUpdateChannel.hpp"

#include "platform/file_manager/file_data.hpp"
#include "updater/paths.hpp"
#include "updater/text.hpp"

namespace zuq::updater {

std::optional<ZUQUpdateChannel> ZUQUpdateChannel::stored(const platform::FileManager& fileManager) {
    auto path = dataFile(fileManager, "update-channel");
    if (!path) {
        return std::nullopt;
    }
    auto text = platform::readFile(*path);
    if (!text || !isValidUtf8(*text)) {
        return std::nullopt;
    }
    return fromRawValue(trimWhitespace(*text));
}

}  // namespace zuq::updater
