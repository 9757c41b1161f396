#pragma once

// The two update channels, and the stored choice: the one-word file "update-channel" in the ZUQ
// folder of the user's Application Support folder, which the library reads and never writes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "../platform/file_manager/file_manager.hpp"

namespace zuq::updater {

class ZUQUpdateChannel {
  public:
    enum class Value : std::uint8_t { stable, beta };

    static const ZUQUpdateChannel stable;
    static const ZUQUpdateChannel beta;

    constexpr ZUQUpdateChannel(Value value) noexcept : value_(value) {}  // NOLINT: a channel

    // The channel whose raw value is exactly `rawValue` ("stable" or "beta"); none otherwise.
    static constexpr std::optional<ZUQUpdateChannel> fromRawValue(std::string_view rawValue) {
        for (ZUQUpdateChannel channel : allCases()) {
            if (channel.rawValue() == rawValue) {
                return channel;
            }
        }
        return std::nullopt;
    }
    // stable, then beta.
    static constexpr std::array<ZUQUpdateChannel, 2> allCases() {
        return {ZUQUpdateChannel(Value::stable), ZUQUpdateChannel(Value::beta)};
    }

    constexpr std::string_view rawValue() const noexcept {
        return value_ == Value::stable ? "stable" : "beta";
    }
    constexpr Value value() const noexcept { return value_; }

    // The stored channel: the file's UTF-8 text without surrounding white space and line breaks,
    // when it is exactly a raw value. A missing, unreadable, non-UTF-8 or unknown file gives none,
    // as does a file manager without an Application Support folder.
    static std::optional<ZUQUpdateChannel> stored(const platform::FileManager& fileManager);

    friend constexpr bool operator==(ZUQUpdateChannel, ZUQUpdateChannel) = default;
    friend constexpr auto operator<=>(ZUQUpdateChannel, ZUQUpdateChannel) = default;

  private:
    Value value_;
};

inline constexpr ZUQUpdateChannel ZUQUpdateChannel::stable{ZUQUpdateChannel::Value::stable};
inline constexpr ZUQUpdateChannel ZUQUpdateChannel::beta{ZUQUpdateChannel::Value::beta};

}  // namespace zuq::updater

template <>
struct std::hash<zuq::updater::ZUQUpdateChannel> {
    std::size_t operator()(zuq::updater::ZUQUpdateChannel channel) const noexcept {
        return static_cast<std::size_t>(channel.value());
    }
};
