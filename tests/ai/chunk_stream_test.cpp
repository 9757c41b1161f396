#include "ai/service/chunk_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace zuq::ai {
namespace {

std::string chunkOf(const ChunkStream::Next& next) {
    const auto* chunk = std::get_if<ChunkStream::Chunk>(&next);
    return chunk != nullptr ? *chunk : "<not a chunk>";
}

TEST(ChunkStream, delivers_buffered_chunks_in_order_before_the_error) {
    ChunkStream stream;
    stream.yield("a");
    stream.yield("bc");
    stream.finish(PlatformError{"connection reset"});
    EXPECT_EQ(chunkOf(stream.next()), "a");
    EXPECT_EQ(chunkOf(stream.next()), "bc");
    const auto end = stream.next();
    const auto* error = std::get_if<ChunkStream::Error>(&end);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(std::get<PlatformError>(*error).message, "connection reset");
}

TEST(ChunkStream, first_finish_wins_and_later_chunks_are_dropped) {
    ChunkStream stream;
    stream.yield("x");
    stream.finish();
    stream.finish(QwenFailure{QwenState::Failure::network});
    stream.yield("late");
    EXPECT_EQ(chunkOf(stream.next()), "x");
    EXPECT_TRUE(std::holds_alternative<ChunkStream::End>(stream.next()));
    EXPECT_TRUE(std::holds_alternative<ChunkStream::End>(stream.next()));
}

TEST(ChunkStream, refuses_past_its_bound_and_asks_for_more_once_half_is_taken) {
    int asked = 0;
    ChunkStream stream(10, [&asked] { ++asked; });
    EXPECT_TRUE(stream.offer("12345678"));
    EXPECT_FALSE(stream.offer("abc"));  // 11 would wait
    EXPECT_TRUE(stream.offer("ab"));    // exactly the bound
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(chunkOf(stream.next()), "12345678");  // 2 left: under half
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(chunkOf(stream.next()), "ab");
    EXPECT_EQ(asked, 1);  // nothing was refused since
    EXPECT_EQ(stream.peakWaiting(), 10u);
    // A chunk larger than the bound is taken when nothing waits, or the stream could not go on.
    EXPECT_TRUE(stream.offer(std::string(50, 'x')));
    EXPECT_EQ(stream.peakWaiting(), 50u);
    // After the end nothing is refused (and nothing kept): a producer never waits for a consumer
    // that has gone.
    stream.finish();
    EXPECT_TRUE(stream.offer(std::string(50, 'y')));
    EXPECT_EQ(chunkOf(stream.next()), std::string(50, 'x'));
    EXPECT_TRUE(std::holds_alternative<ChunkStream::End>(stream.next()));
}

TEST(ChunkStream, a_waiting_consumer_wakes_for_a_producer_on_another_thread) {
    ChunkStream stream;
    std::string received;
    std::thread consumer([&] {
        for (;;) {
            auto next = stream.next();
            if (!std::holds_alternative<ChunkStream::Chunk>(next)) {
                break;
            }
            received += std::get<ChunkStream::Chunk>(next);
        }
    });
    for (int i = 0; i < 1000; ++i) {
        stream.yield(std::to_string(i % 10));
    }
    stream.finish(QwenFailure{QwenState::Failure::network});
    consumer.join();
    ASSERT_EQ(received.size(), 1000u);
    EXPECT_EQ(received.substr(0, 12), "012345678901");
}

}  // namespace
}  // namespace zuq::ai
