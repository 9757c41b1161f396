#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ai/service/chunk_stream.hpp"
#include "ai/service/qwen_manifest.hpp"
#include "platform/https/client.hpp"
#include "platform/main_queue/clock.hpp"

namespace zuq::ai {

// One HTTPS GET of one model file, its body handed over as a ChunkStream. One object serves one
// attempt; a retry makes a new one.
//
// Redirects are followed at their headers, one hop at a time, and only to the hub's hosts
// (`allowed`); a refused redirect is judged by the response rule like any other response. The
// response rule accepts 200 and 206 and nothing else: any other status ends the stream with a
// network failure and no chunk. A 200 to a request that resumes from an offset means the server
// sends the whole file again: `restarted()` is then true before the first chunk is yielded. A
// transport failure (no data for `timeout`, a lost connection, name resolution, TLS) ends the
// stream with the platform's error, after the chunks received before it.
//
// At most `memoryBound` bytes of body wait in the stream: past it the transfer pauses until the
// consumer has taken half of them, and the wait for data does not run while it is paused.
//
// The transfer runs on a thread of its own ("qwen-transfer"), owned by this object: the
// destructor cancels it and waits for it.
class StreamingDownload {
  public:
    struct Request {
        std::string url;
        std::vector<std::string> headers;                             // "Name: value"
        std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // longest wait for data
    };
    struct Options {
        ModelHub hub = ModelHub::fromSettings();  // the hosts redirects may lead to
        // Names to resolve without asking the system, as curl takes them: "HOST:PORT:ADDRESS".
        std::vector<std::string> resolve;
        std::size_t memoryBound = std::size_t{16} << 20;  // body bytes waiting in memory
        // Measures the wait for data; null: the steady clock.
        std::shared_ptr<const platform::Clock> clock = nullptr;
    };

    // Nothing is sent until `start()`. `resumeOffset`: the byte the request asks to resume from,
    // 0 for the whole file.
    StreamingDownload(Request request, std::int64_t resumeOffset, Options options);
    ~StreamingDownload();
    StreamingDownload(const StreamingDownload&) = delete;
    StreamingDownload& operator=(const StreamingDownload&) = delete;

    // Starts the transfer. Once only.
    void start();
    // Stops the transfer; the stream then ends with a cancellation error unless it has ended
    // already. Does nothing before `start()`; safe to call again, from any thread, never waits.
    void cancel();

    ChunkStream& chunks() { return stream; }
    // True when the server answered a resumed request with the whole file. Set before the first
    // chunk is yielded, so a consumer reads it after receiving that chunk.
    bool restarted() const { return restartedFlag.load(); }

    // Whether a redirect may lead to `host`: the hub's host name, its alias host, or a name that
    // ends with "." and either of them; exact, case-sensitive text comparisons. No host: refused.
    static bool allowed(std::optional<std::string_view> host, const ModelHub& hub);
    static bool allowed(std::optional<std::string_view> host);

  private:
    class Receiver;
    void transfer();

    const std::int64_t resumeOffset;
    const Options options;
    https::Transfer client;
    ChunkStream stream;

    std::atomic<bool> restartedFlag{false};
    std::atomic<bool> started{false};
    std::stop_source stopper;

    std::thread worker;  // "qwen-transfer"
};

}  // namespace zuq::ai
