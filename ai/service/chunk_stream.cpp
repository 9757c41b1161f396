#include "ai/service/chunk_stream.hpp"

namespace zuq::ai {

void ChunkStream::yield(Chunk chunk) {
    {
        std::lock_guard guard(lock);
        if (ended) {
            return;
        }
        buffer.push_back(std::move(chunk));
    }
    changed.notify_one();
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
        return chunk;
    }
    if (*ended) {
        return **ended;
    }
    return End{};
}

}  // namespace zuq::ai
