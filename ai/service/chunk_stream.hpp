#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "ai/service/qwen_state.hpp"

namespace zuq::ai {

// An error of the platform (a transfer or a file operation), carried unchanged; its text is for
// people, never parsed.
struct PlatformError {
    std::string message;
};

// The body of one transfer as an ordered stream of data chunks, from one producer thread to one
// consumer thread. The buffer is unbounded, so the producer never waits for the consumer. The
// first finish wins: chunks and finishes after it are dropped. Every chunk yielded before the
// finish reaches the consumer before the end or the error.
class ChunkStream {
  public:
    using Chunk = std::string;
    using Error = std::variant<QwenFailure, PlatformError>;
    struct End {};
    using Next = std::variant<Chunk, End, Error>;

    ChunkStream() = default;
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;

    void yield(Chunk chunk);
    // Ends the stream normally (also what a consumer that gives up does).
    void finish();
    void finish(Error error);

    // Waits for the next chunk, the end or the error. For the single consumer.
    Next next();

  private:
    void close(std::optional<Error> error);

    std::mutex lock;
    std::condition_variable changed;
    std::deque<Chunk> buffer;                   // yielded, not yet taken
    std::optional<std::optional<Error>> ended;  // set by the first finish: the error, if any
};

}  // namespace zuq::ai
