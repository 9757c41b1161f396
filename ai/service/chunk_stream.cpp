/*
 * Passes chunks between two threads through a locked queue. offer() and yield() share push(), both
 * finish() forms share close(), and next() drains the queue before it reports how the stream
 * ended.
 */
#include "ai/service/chunk_stream.hpp"

namespace zuq::ai {

ChunkStream::ChunkStream(std::size_t bound, std::function<void()> onSpace)
    : bound(bound), onSpace(std::move(onSpace)) {}

bool ChunkStream::offer(Chunk chunk) {
    return push(chunk, true);
}

void ChunkStream::yield(Chunk chunk) {
    push(chunk, false);
}

bool ChunkStream::push(Chunk& chunk, bool bounded) {
    {
        std::lock_guard guard(lock);
        if (ended) {
            return true;
        }
        // Subtracting from the bound cannot overflow, and the min keeps it from wrapping after
        // yield() went past the bound. With bound 100 and 80 waiting, 20 bytes fit and 21 are
        // refused.
        if (bounded && waiting > 0 && chunk.size() > bound - std::min(bound, waiting)) {
            refused = true;
            return false;
        }
        waiting += chunk.size();
        peak = std::max(peak, waiting);
        buffer.push_back(std::move(chunk));
    }
    changed.notify_one();
    return true;
}

void ChunkStream::finish() {
    close(std::nullopt);
}

void ChunkStream::finish(Error error) {
    close(std::move(error));
}

void ChunkStream::close(std::optional<Error> error) {
    {
        std::lock_guard guard(lock);
        if (ended) {
            return;
        }
        ended.emplace(std::move(error));
    }
    changed.notify_one();
}

ChunkStream::Next ChunkStream::next() {
    std::unique_lock guard(lock);
    changed.wait(guard, [this] { return !buffer.empty() || ended; });
    if (!buffer.empty()) {
        Chunk chunk = std::move(buffer.front());
        buffer.pop_front();
        waiting -= chunk.size();
        // Waking at half the bound, once per refusal, spares the producer a call for every chunk
        // taken.
        const bool wake = refused && waiting <= bound / 2;
        if (wake) {
            refused = false;
        }
        guard.unlock();
        if (wake && onSpace) {
            onSpace();
        }
        return chunk;
    }
    // The wait ended with an empty buffer, so `ended` is set; its inner optional holds the error,
    // if any.
    if (*ended) {
        return **ended;
    }
    return End{};
}

std::size_t ChunkStream::peakWaiting() const {
    std::lock_guard guard(lock);
    return peak;
}

}  // namespace zuq::ai
