#pragma once

// Reading a connection's frames. The length prefix is checked against the frame limit before any
// body byte is read, so a client can never make the daemon allocate more than one frame's worth.

#include <expected>
#include <string>
#include <system_error>
#include <variant>

#include "ptyd/proto/frame.hpp"

namespace zuq_ptyd::wire {

class ReadError {
public:
    struct Frame {
        zuq_proto::FrameError error;
    };
    struct Closed {};
    struct Io {
        std::error_code error;
    };
    using Kind = std::variant<Frame, Closed, Io>;

    template <class Variant>
        requires std::is_constructible_v<Kind, Variant>
    ReadError(Variant variant) : kind_(std::move(variant)) {}

    const Kind& kind() const { return kind_; }
    template <class T>
    bool is() const {
        return std::holds_alternative<T>(kind_);
    }

    // "フレーム: {}", "接続が閉じられました" or "ソケット: {}".
    std::string to_string() const;

private:
    Kind kind_;
};

// Reads one whole frame from a connected stream socket and decodes it. End of stream before the
// frame is complete (even mid-prefix or mid-body) is Closed, and so is a reset by the peer; a
// receive failure is Io; a prefix above MAX_FRAME_LEN is Frame(TooLarge) with nothing more read.
std::expected<zuq_proto::Frame, ReadError> read_frame(int socket);

}  // namespace zuq_ptyd::wire
