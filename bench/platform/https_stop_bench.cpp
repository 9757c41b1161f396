// How long a stop takes to end an HTTPS transfer (from request_stop() until run() has returned
// and the Transfer is gone), for a stop that lands while the name lookup does not answer and for
// one that lands in the middle of a body. The goal is a tenth of a second at most.
//
// The name lookup is held by the test support's getaddrinfo(), which this program links.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/https/client.hpp"
#include "tests/support/blocked_lookup.hpp"
#include "tests/support/https_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes every piece and tells once the first has arrived.
struct Counting : zuq::https::Sink {
    std::promise<void> first;
    bool told = false;
    bool response(const zuq::https::Response&) override { return true; }
    Take body(std::string_view) override {
        if (!told) {
            told = true;
            first.set_value();
        }
        return Take::all;
    }
};

// Runs `request` on a thread of its own, waits for `ready`, stops the transfer and sets the
// iteration's time to what the stop took.
template <class Ready>
void timeStop(benchmark::State& state, const zuq::https::Request& request, Ready ready) {
    std::stop_source stop;
    std::promise<Clock::time_point> ended;
    Counting sink;
    auto bodyBegan = sink.first.get_future();
    std::thread running([&] {
        {
            zuq::https::Transfer transfer(request);
            (void)transfer.run(sink, stop.get_token());
        }
        ended.set_value(Clock::now());
    });
    ready(bodyBegan);
    const Clock::time_point asked = Clock::now();
    stop.request_stop();
    const Clock::time_point returned = ended.get_future().get();
    running.join();
    state.SetIterationTime(std::chrono::duration<double>(returned - asked).count());
}

void BM_Stop_DuringLookup(benchmark::State& state) {
    zuq::https::Request request;
    request.url = std::string("https://") + zuq::test::BlockedLookup::kHost + "/model.bin";
    request.limits.connect = 1h;
    for (auto _ : state) {
        zuq::test::BlockedLookup lookup;
        timeStop(state, request, [&](std::future<void>&) {
            if (!lookup.wait_until_waiting(1)) {
                state.SkipWithError("the lookup never began");
            }
        });
    }  // each lookup is let go at the end of its iteration
}
BENCHMARK(BM_Stop_DuringLookup)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_Stop_MidBody(benchmark::State& state) {
    zuq::test::HttpsServer server([](const zuq::test::Request&) {
        zuq::test::Reply reply = zuq::test::Reply::text(std::string(64 * 1024, 'x'));
        reply.stall_after = 16 * 1024;  // then silence: only the stop ends the transfer
        return reply;
    });
    zuq::https::Request request;
    request.url = server.url("127.0.0.1", "/file.bin");
    setenv("ZUQ_CA_FILE", server.ca_file().c_str(), 1);
    for (auto _ : state) {
        timeStop(state, request, [](std::future<void>& bodyBegan) { bodyBegan.wait(); });
    }
}
BENCHMARK(BM_Stop_MidBody)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
