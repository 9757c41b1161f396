#pragma once

// Wire frames: a 4-byte big-endian body length, then one JSON object (the envelope) holding the
// sender's protocol version and one message. Both functions are pure and thread-safe.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "ptyd/proto/messages.hpp"

namespace zuq_proto {

inline constexpr std::uint16_t PROTOCOL_VERSION = 2;

// Largest body; the prefix is not counted. A body of exactly this size is allowed.
inline constexpr std::size_t MAX_FRAME_LEN = 0x800000;

struct Frame {
    std::uint16_t version = PROTOCOL_VERSION;
    Message message;

    bool operator==(const Frame&) const = default;
};

class FrameError {
public:
    struct TooLarge {
        std::size_t size;
    };
    struct LengthMismatch {
        std::size_t declared;
        std::size_t actual;
    };
    struct Json {
        std::string text;  // the reader's description, "{} at line {} column {}" when decoding
    };
    struct Version {
        std::string text;  // the complete message, built when the error is raised
    };
    using Kind = std::variant<TooLarge, LengthMismatch, Json, Version>;

    FrameError(Kind kind) : kind_(std::move(kind)) {}

    const Kind& kind() const { return kind_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(kind_);
    }

    // "frame is too large: {}", "frame length mismatch: declared {}, actual {}",
    // "invalid frame JSON: {}", or the version text alone.
    std::string to_string() const;

private:
    Kind kind_;
};

namespace frame {

// The body length that a frame's 4-byte big-endian prefix declares; `prefix` holds at least 4
// bytes.
inline std::size_t declared_length(std::string_view prefix) {
    const auto* p = reinterpret_cast<const unsigned char*>(prefix.data());
    return (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) |
           std::size_t{p[3]};
}

// The complete wire frame: prefix and body in one buffer of body length + 4 bytes.
// Errors: TooLarge when the body exceeds MAX_FRAME_LEN; Json when a string holds invalid UTF-8.
std::expected<std::string, FrameError> encode(const Frame& frame);

// encode into `out`, replacing what it held and keeping its capacity, so that a sender that
// encodes frame after frame can reuse one buffer. On an error `out` holds nothing of use.
std::expected<void, FrameError> encode_into(const Frame& frame, std::string& out);

// Decodes one complete frame, prefix included, and nothing more. Never throws; allocates at most
// the input plus the parsed value. A version above PROTOCOL_VERSION is refused last, so a frame
// that is also malformed reports the JSON fault.
std::expected<Frame, FrameError> decode(std::string_view bytes);

}  // namespace frame
}  // namespace zuq_proto
