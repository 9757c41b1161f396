#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/xpc/interface.hpp"

namespace zuq::xpc {

namespace wire {

// The messages of the connection protocol. Each is sent as one frame: a 4-byte big-endian length,
// then that many bytes of one JSON object.
//   Hello  {"hello":{"exports":NAME|null}}          first frame each side sends on a new link
//   Call   {"call":ID,"sel":SELECTOR,"args":[...]}  ID is chosen by the caller
//   Reply  {"reply":ID,"vals":[...]}               answers the peer's call ID exactly once
// A value is null, a string, or an array of strings.
struct Hello {
    std::optional<std::string> exports;  // name of the interface the sender exports, if any
};
struct Call {
    std::uint64_t id = 0;
    std::string selector;
    std::vector<Value> arguments;
};
struct Reply {
    std::uint64_t id = 0;
    std::vector<Value> values;
};
using Message = std::variant<Hello, Call, Reply>;

}  // namespace wire

// The largest frame body either side sends or accepts.
inline constexpr std::size_t max_frame_size = 64u << 20;

// Encodes one frame. Strings that are not valid UTF-8 are sent with U+FFFD for the bad bytes.
std::string encode(const wire::Message& message);

// Collects received bytes and cuts them into messages. A frame that is oversized, not JSON, or not
// one of the messages above is an error; after an error the reader must not be used again.
class FrameReader {
  public:
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole message, nothing when more bytes are needed, or the fault.
    std::expected<std::optional<wire::Message>, std::string> next();

  private:
    std::string buffer_;
    std::size_t start_ = 0;
};

}  // namespace zuq::xpc
