// Cost of retaining a session's output once the backlog is full: the retained text moved down on
// every trim (room 0) against the text moved once per Backlog::ROOM bytes pushed; and the memory
// a full backlog holds ("allocated_kib").

#include <benchmark/benchmark.h>

#include <string>

#include "ptyd/daemon/backlog.hpp"

namespace {

// A 16 KiB read of shell output: short lines, some multi-byte text.
std::string make_chunk() {
    std::string chunk;
    while (chunk.size() < 16 * 1024) {
        chunk += "drwxr-xr-x  5 user staff  160 12月 17 11:14 \xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB\n";
    }
    return chunk;
}

void push_full(benchmark::State& state, std::size_t room) {
    const std::string chunk = make_chunk();
    zuq_ptyd::Backlog backlog(room);
    while (backlog.data().size() < zuq_ptyd::BACKLOG_MAX - chunk.size()) {
        backlog.push(chunk);
    }
    for (auto _ : state) {
        backlog.push(chunk);
        benchmark::DoNotOptimize(backlog.data().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size()));
    state.counters["allocated_kib"] = static_cast<double>(backlog.capacity()) / 1024;
}

void BM_BacklogPushFull_MoveEveryTrim(benchmark::State& state) { push_full(state, 0); }
void BM_BacklogPushFull_Compacted(benchmark::State& state) {
    push_full(state, zuq_ptyd::Backlog::ROOM);
}

BENCHMARK(BM_BacklogPushFull_MoveEveryTrim);
BENCHMARK(BM_BacklogPushFull_Compacted);

}  // namespace
