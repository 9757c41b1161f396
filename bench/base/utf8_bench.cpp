// The UTF-8 repair that every pty read passes through before the backlog, on 16 KiB reads of
// shell output: plain ASCII with escape sequences, text with Japanese in it, and a read with a
// few bad bytes. The streaming form (with the carried tail) and the whole-input form.

#include <benchmark/benchmark.h>

#include <string>

#include "base/utf8.hpp"

namespace {

std::string make_read(const std::string& line) {
    std::string chunk;
    while (chunk.size() < 16 * 1024) {
        chunk += line;
    }
    return chunk;
}

const std::string kAscii =
    make_read("\x1b[1;34mdrwxr-xr-x\x1b[0m  5 user staff  160 Dec 17 11:14 build-output.log\r\n");
const std::string kJapanese = make_read(
    "drwxr-xr-x  5 user staff  160 12\xE6\x9C\x88 17 11:14 "
    "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB\r\n");
const std::string kBroken = make_read("output \xFF\xFE of a binary \xC3( file \xE3\x81 here\r\n");

void repair_read(benchmark::State& state, const std::string& read) {
    std::string out;
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(zuq::base::utf8::repair(read, out));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * read.size()));
}

void BM_Repair_Ascii(benchmark::State& state) {
    repair_read(state, kAscii);
}
void BM_Repair_Japanese(benchmark::State& state) {
    repair_read(state, kJapanese);
}
void BM_Repair_Broken(benchmark::State& state) {
    repair_read(state, kBroken);
}

void BM_IsValid_Japanese(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(zuq::base::utf8::is_valid(kJapanese));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kJapanese.size()));
}

}  // namespace

BENCHMARK(BM_Repair_Ascii);
BENCHMARK(BM_Repair_Japanese);
BENCHMARK(BM_Repair_Broken);
BENCHMARK(BM_IsValid_Japanese);
