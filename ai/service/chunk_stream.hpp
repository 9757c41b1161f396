#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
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
// consumer thread. The first finish wins: chunks and finishes after it are dropped. Every chunk
// accepted before the finish reaches the consumer before the end or the error.
//
// What waits in memory is bounded: offer() refuses a chunk that would take the bytes waiting past
// `bound` (unless nothing waits), and once the consumer has taken the waiting bytes down to half
// the bound it calls `onSpace` (on the consumer's thread, without a lock held), so that the
// producer offers again.
class ChunkStream {
  public:
    using Chunk = std::string;
    using Error = std::variant<QwenFailure, PlatformError>;
    struct End {};
    using Next = std::variant<Chunk, End, Error>;

    static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

    explicit ChunkStream(std::size_t bound = unbounded, std::function<void()> onSpace = {});
    ChunkStream(const ChunkStream&) = delete;
    ChunkStream& operator=(const ChunkStream&) = delete;

    // Takes the chunk (also when the stream has ended: it is then dropped), or false when it
    // would pass the bound; the producer then waits for onSpace.
    bool offer(Chunk chunk);
    // Takes the chunk whatever waits.
    void yield(Chunk chunk);
    // Ends the stream normally (also what a consumer that gives up does).
    void finish();
    void finish(Error error);

    // Waits for the next chunk, the end or the error. For the single consumer.
    Next next();

    // The most bytes that ever waited at once.
    std::size_t peakWaiting() const;

  private:
    bool push(Chunk& chunk, bool bounded);
    void close(std::optional<Error> error);

    const std::size_t bound;
    const std::function<void()> onSpace;

    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<Chunk> buffer;  // accepted, not yet taken
    std::size_t waiting = 0;   // bytes in `buffer`
    std::size_t peak = 0;
    bool refused = false;                       // offer() said no; onSpace is owed
    std::optional<std::optional<Error>> ended;  // set by the first finish: the error, if any
};

}  // namespace zuq::ai
