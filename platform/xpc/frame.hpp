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

// The messages of the connection protocol. Each is one JSON object, sent as one or more frames:
// a 4-byte big-endian prefix, then that many bytes of the object. The prefix's top bit says that
// more of the same object follows in the next frame, its other 31 bits give the length; a message
// of any size is cut into as many frames as it needs.
//   Hello   {"hello":{"exports":NAME|null}}          first message each side sends on a new link
//   Call    {"call":ID,"sel":SELECTOR,"args":[...]}  ID is chosen by the caller
//   Reply   {"reply":ID,"vals":[...]}               answers the peer's call ID exactly once
//   Failure {"fail":ID,"why":TEXT}                  answers call ID when its reply cannot be sent
// A value is null, a string, or an array of strings, so a message nests at most three levels.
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
struct Failure {
    std::uint64_t id = 0;
    std::string reason;
};
using Message = std::variant<Hello, Call, Reply, Failure>;

}  // namespace wire

// The largest body of one frame; longer messages continue in further frames.
inline constexpr std::size_t max_frame_body = 0x7fffffff;

// Encodes one message as its frames. Strings that are not valid UTF-8 are sent with U+FFFD for the
// bad bytes. Throws std::bad_alloc (or std::length_error) when memory runs out, nothing else.
std::string encode(wire::Message message);
// The same with frames of at most `frame_body` bytes each (for tests of long messages).
std::string encode(wire::Message message, std::size_t frame_body);

// Collects received bytes and cuts them into messages. A message that is not JSON, nests deeper
// than the messages above, or is not one of them is an error, told as soon as it is seen; after an
// error the reader must not be used again.
class FrameReader {
  public:
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // The next whole message, nothing when more bytes are needed, or the fault.
    std::expected<std::optional<wire::Message>, std::string> next();

  private:
    void compact();

    std::string buffer_;
    std::size_t start_ = 0;  // where the unread bytes of buffer_ begin
    std::string body_;       // the frames of a message that continues, joined
};

}  // namespace zuq::xpc
