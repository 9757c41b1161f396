/*
 * Reads one length-prefixed frame at a time from a client's socket and words the failures. The
 * four prefix bytes come first and give the body length, which is checked before the body is
 * allocated and received; prefix and body are then decoded together.
 */
#include "ptyd/daemon/wire.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "ptyd/sys/error.hpp"

namespace zuq_ptyd::wire {

std::string ReadError::to_string() const {
    struct Display {
        std::string operator()(const Frame& e) const { return "フレーム: " + e.error.to_string(); }
        std::string operator()(const Closed&) const { return "接続が閉じられました"; }
        std::string operator()(const Io& e) const {
            return "ソケット: " + zuq_sys::error_text(e.error);
        }
    };
    return std::visit(Display{}, kind_);
}

namespace {

// Receives exactly `n` bytes into `out`.
std::expected<void, ReadError> receive_exact(int socket, char* out, std::size_t n) {
    while (n > 0) {
        ssize_t got = ::recv(socket, out, n, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A client that closes with a frame of ours unread resets the connection (Linux):
            // that is its end of the stream, not a failure.
            if (errno == ECONNRESET) {
                return std::unexpected(ReadError::Closed{});
            }
            return std::unexpected(ReadError::Io{zuq_sys::last_os_error()});
        }
        // A close reads as Closed even in the middle of a frame; the bytes received so far are
        // dropped.
        if (got == 0) {
            return std::unexpected(ReadError::Closed{});
        }
        out += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace

std::expected<zuq_proto::Frame, ReadError> read_frame(int socket) {
    char prefix[4];
    if (auto got = receive_exact(socket, prefix, sizeof prefix); !got) {
        return std::unexpected(got.error());
    }
    const std::size_t n =
        zuq_proto::frame::declared_length(std::string_view(prefix, sizeof prefix));
    // Refusing here keeps a client's declared length from sizing the buffer. The body stays
    // unread, so the socket is no longer at the start of a frame.
    if (n > zuq_proto::MAX_FRAME_LEN) {
        return std::unexpected(ReadError::Frame{zuq_proto::FrameError(zuq_proto::FrameError::TooLarge{n})});
    }
    std::string bytes;
    bytes.resize_and_overwrite(n + 4, [&](char* buf, std::size_t size) {
        std::copy(prefix, prefix + 4, buf);
        return size;
    });
    // The body goes in behind the prefix: a declared length of 10 makes 14 bytes, filled from
    // offset 4. A length of 0 returns at once without touching the socket.
    if (auto got = receive_exact(socket, bytes.data() + 4, n); !got) {
        return std::unexpected(got.error());
    }
    auto frame = zuq_proto::frame::decode(bytes);
    if (!frame) {
        return std::unexpected(ReadError::Frame{std::move(frame.error())});
    }
    return std::move(*frame);
}

}  // namespace zuq_ptyd::wire
