#include "ptyd/daemon/writer.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "base/fd.hpp"
#include "ptyd/daemon/serve/respond.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/frame_client.hpp"

namespace zuq_ptyd::wire {
namespace {

using zuq_proto::Event;
using zuq_proto::Frame;
using zuq_proto::Response;
using zuq_proto::Value;

Frame event_frame(std::string name, Value data) {
    return Frame{.version = zuq_proto::PROTOCOL_VERSION, .message = Event{std::move(name), std::move(data)}};
}

// A writer on one end of a socket pair, the test's client on the other.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        server_.reset(fds[0]);
        client_.emplace(fds[1]);
        auto started = Writer::start(server_.get());
        ASSERT_TRUE(started) << started.error().message();
        writer_ = *started;
    }

    void TearDown() override {
        if (writer_) writer_->shutdown();
    }

    // Queues small frames until queueing fails; false if it still works at the deadline.
    bool queueing_ends() {
        return zuq::test::eventually([&] { return !writer_->queue(event_frame("tick", nullptr)); });
    }

    zuq::base::Fd server_;
    std::optional<zuq::test::FrameClient> client_;
    std::shared_ptr<Writer> writer_;
};

TEST_F(WriterTest, producers_keep_their_order_and_shutdown_flushes_before_closing) {
    constexpr int kProducers = 4, kEach = 200;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kEach; ++i) {
                ASSERT_TRUE(writer_->queue(event_frame("n", Value{{"p", p}, {"i", i}})));
            }
        });
    }
    for (auto& t : producers) t.join();
    std::thread closer([&] { writer_->shutdown(); });

    std::vector<int> next(kProducers, 0);
    for (int k = 0; k < kProducers * kEach; ++k) {
        auto frame = client_->read();
        ASSERT_TRUE(frame) << "frame " << k;
        const auto& data = std::get<Event>(frame->message).data;
        const int p = data["p"].get<int>();
        EXPECT_EQ(data["i"].get<int>(), next[p]++);
    }
    EXPECT_TRUE(client_->wait_closed());
    closer.join();
}

TEST_F(WriterTest, nothing_queued_after_the_close_marker_is_sent) {
    ASSERT_TRUE(writer_->queue(event_frame("before", nullptr)));
    ASSERT_TRUE(writer_->queue(Close{}));
    (void)writer_->queue(event_frame("after", nullptr));  // may already fail
    writer_->shutdown();

    auto frame = client_->read();
    ASSERT_TRUE(frame);
    EXPECT_EQ(std::get<Event>(frame->message).event, "before");
    EXPECT_TRUE(client_->wait_closed());

    const auto late = writer_->queue(event_frame("late", nullptr));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), std::errc::broken_pipe);
    EXPECT_EQ(late.error().message(), "writer スレッドが終了しています");
}

// What ends the sending in the middle of a long queue: the close marker, or a frame that cannot
// be encoded.
struct StopItem {
    const char* name;
    std::function<Outbound()> make;
};

void PrintTo(const StopItem& item, std::ostream* os) { *os << item.name; }

class WriterStopTest : public WriterTest, public ::testing::WithParamInterface<StopItem> {};

// The writer takes everything queued while it was sending and sends it in several sendmsg
// groups; the first frame, larger than the socket buffers, holds it in its send until the client
// reads, so that all the rest is queued by then.
TEST_P(WriterStopTest, every_frame_before_the_stop_arrives_in_order_and_none_after_it) {
    constexpr int kFrames = 300;  // some 1.2 MiB: several groups by count and by bytes
    const std::string piece(4096, 'p');
    ASSERT_TRUE(writer_->queue(event_frame("first", Value{{"data", std::string(1 << 20, 'f')}})));
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_TRUE(writer_->queue(event_frame("n", Value{{"i", i}, {"data", piece}})));
    }
    ASSERT_TRUE(writer_->queue(GetParam().make()));
    (void)writer_->queue(event_frame("after", nullptr));  // may already fail
    std::thread closer([&] { writer_->shutdown(); });

    auto first = client_->read();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<Event>(first->message).event, "first");
    for (int i = 0; i < kFrames; ++i) {
        auto frame = client_->read();
        ASSERT_TRUE(frame) << "frame " << i;
        const auto& event = std::get<Event>(frame->message);
        ASSERT_EQ(event.event, "n");
        ASSERT_EQ(event.data["i"].get<int>(), i);
        ASSERT_EQ(event.data["data"].get_ref<const std::string&>(), piece);
    }
    EXPECT_FALSE(client_->read()) << "a frame after the stop was sent";
    EXPECT_TRUE(client_->wait_closed());
    closer.join();
}

INSTANTIATE_TEST_SUITE_P(
    WriterTest, WriterStopTest,
    ::testing::Values(StopItem{"close_marker", [] { return Outbound{Close{}}; }},
                      StopItem{"frame_too_large", [] {
                                   return Outbound{event_frame(
                                       "huge",
                                       Value{{"data", std::string(zuq_proto::MAX_FRAME_LEN, 'x')}})};
                               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WriterTest, a_second_shutdown_returns_at_once) {
    writer_->shutdown();
    writer_->shutdown();
    EXPECT_TRUE(client_->wait_closed());
}

TEST_F(WriterTest, error_and_respond_queue_responses_with_the_request_id) {
    ASSERT_TRUE(writer_->error("7", 404, "そのセッションはありません"));
    ASSERT_TRUE(serve::respond("8", *writer_, Value::object()));

    auto error = client_->read();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->version, 2);
    EXPECT_EQ(std::get<Response>(error->message),
              (Response{"7", false, std::nullopt, zuq_proto::ErrorBody{404, "そのセッションはありません"}}));
    auto ok = client_->read();
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::get<Response>(ok->message), (Response{"8", true, Value::object(), std::nullopt}));
}

TEST_F(WriterTest, a_vanished_client_ends_the_thread_without_a_signal) {
    client_->close();
    ASSERT_TRUE(queueing_ends());
    EXPECT_EQ(serve::respond("1", *writer_, Value::object()),
              std::unexpected(serve::MethodError{"writer スレッドが終了しています", 502}));
    EXPECT_EQ(writer_->error("1", 400, "x").error(), std::errc::broken_pipe);
}

TEST_F(WriterTest, a_client_that_stops_reading_ends_the_thread_after_the_send_timeout) {
    // Far more than the socket buffers hold; the client never reads.
    const std::string big(64 * 1024, 'x');
    for (int i = 0; i < 64; ++i) {
        ASSERT_TRUE(writer_->queue(event_frame("pty_output", Value{{"data", big}})));
    }
    ASSERT_TRUE(queueing_ends());
    EXPECT_FALSE(writer_->queue(Close{}));
    // The client is told without anyone calling shutdown(): what was sent, then the end.
    EXPECT_TRUE(client_->wait_closed());
}

// A take-over has handed the writer a batch of many groups, and the queue overflows while the
// first of them is being sent: that group may still go out, nothing after it, and the client sees
// the end of the stream without anyone calling shutdown().
TEST_F(WriterTest, an_overflow_amid_a_large_batch_lets_at_most_the_group_being_sent_out) {
    // The socket holds a few KiB, far less than one frame: the writer can be no further than the
    // frame after those the client has read. Each frame is a group of its own.
    const int smallest = 1;
    ASSERT_EQ(::setsockopt(server_.get(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
    const std::string piece(64 * 1024, 'r');
    const auto numbered = [&](int i) {
        return event_frame("pty_output", Value{{"i", i}, {"data", piece}});
    };
    const auto number = [](const Frame& frame) {
        return std::get<Event>(frame.message).data["i"].get<int>();
    };

    // Frame 0 alone: once its first bytes arrive the writer is in its send, which cannot end
    // before the client reads, so everything queued now waits and is taken as one batch.
    ASSERT_TRUE(writer_->queue_replay(numbered(0)));
    ASSERT_TRUE(zuq::test::eventually([&] {
        pollfd readable{client_->fd(), POLLIN, 0};
        return ::poll(&readable, 1, 0) == 1;
    }));
    constexpr int kFrames = 64;
    for (int i = 1; i < kFrames; ++i) {
        ASSERT_TRUE(writer_->queue_replay(numbered(i)));
    }
    // Frame 1 arriving shows that the batch has been taken.
    for (int i = 0; i < 2; ++i) {
        auto frame = client_->read();
        ASSERT_TRUE(frame);
        ASSERT_EQ(number(*frame), i);
    }

    const std::string chunk(256 * 1024, 'o');
    std::size_t accepted = 0;
    while (accepted < 2 * QUEUE_MAX_BYTES &&
           writer_->queue(event_frame("pty_output", Value{{"data", chunk}}))) {
        accepted += chunk.size();
    }
    ASSERT_LT(accepted, 2 * QUEUE_MAX_BYTES) << "the queue did not overflow";

    std::vector<int> after;
    while (after.size() < 2) {
        auto frame = client_->read();
        if (!frame) break;
        after.push_back(number(*frame));
    }
    EXPECT_LE(after.size(), 1u) << "frames went out after the group being sent";
    if (!after.empty()) {
        EXPECT_EQ(after[0], 2);
    }
    EXPECT_TRUE(client_->closed()) << "the stream did not end";
}

// A client that keeps reading, a little at a time: no send ever stalls long enough for the
// time-out, so only the bound on the queue keeps the daemon from growing.
class SlowClient {
public:
    explicit SlowClient(int fd)
        : thread_([this, fd] {
              char buf[2048];
              while (!stop_ && ::recv(fd, buf, sizeof buf, 0) > 0) {
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~SlowClient() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

TEST_F(WriterTest, a_client_that_reads_too_slowly_ends_the_writer_once_its_queue_passes_the_bound) {
    const std::string chunk(64 * 1024, 'x');
    std::size_t accepted = 0;
    {
        SlowClient slow(client_->fd());
        while (accepted < 2 * QUEUE_MAX_BYTES &&
               writer_->queue(event_frame("pty_output", Value{{"data", chunk}}))) {
            accepted += chunk.size();
        }
        ASSERT_LT(accepted, 2 * QUEUE_MAX_BYTES) << "the queue grew without bound";
        const auto late = writer_->queue(event_frame("tick", nullptr));
        ASSERT_FALSE(late);
        EXPECT_EQ(late.error(), std::errc::broken_pipe);
        // The thread gives up its current send soon, though the client still reads.
        writer_->shutdown();
    }
}

TEST_F(WriterTest, a_replay_larger_than_the_bound_is_queued_and_sent_whole) {
    // A take-over of many full backlogs at once, to a client that reads everything.
    const std::string chunk(32 * 1024, 'r');
    const std::size_t frames = (QUEUE_MAX_BYTES + (4 << 20)) / chunk.size();
    // Made beforehand, so that queueing them all is quick: the client reads only afterwards, and
    // a send that waits for it 2 seconds would end the writer, on a slow machine too.
    std::vector<Frame> replay(frames, event_frame("pty_output", Value{{"data", chunk}}));
    for (std::size_t i = 0; i < frames; ++i) {
        ASSERT_TRUE(writer_->queue_replay(std::move(replay[i]))) << i;
    }
    ASSERT_TRUE(writer_->queue(event_frame("after", nullptr)));
    for (std::size_t i = 0; i < frames; ++i) {
        auto frame = client_->read();
        ASSERT_TRUE(frame) << "frame " << i;
        ASSERT_EQ(std::get<Event>(frame->message).data["data"].get_ref<const std::string&>().size(),
                  chunk.size());
    }
    auto after = client_->read();
    ASSERT_TRUE(after);
    EXPECT_EQ(std::get<Event>(after->message).event, "after");
}

TEST_F(WriterTest, a_frame_too_large_to_encode_ends_the_thread_and_sends_nothing) {
    ASSERT_TRUE(writer_->queue(event_frame("pty_output", Value{{"data", std::string(zuq_proto::MAX_FRAME_LEN, 'x')}})));
    ASSERT_TRUE(writer_->queue(event_frame("after", nullptr)));
    ASSERT_TRUE(queueing_ends());
    writer_->shutdown();
    char byte;
    EXPECT_EQ(::recv(client_->fd(), &byte, 1, 0), 0);  // the end of the stream, no bytes before it
}

TEST(Writer, start_fails_on_a_descriptor_that_is_not_open) {
    auto started = Writer::start(-1);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), std::errc::bad_file_descriptor);
}

}  // namespace
}  // namespace zuq_ptyd::wire
