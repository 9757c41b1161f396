// Encode and decode of a pty_output event carrying 16 KiB of terminal output, beside the JSON
// library's own dump() and parse() of the same value. The encoder is on the daemon's hottest path.

#include <benchmark/benchmark.h>

#include <string>

#include "ptyd/proto/frame.hpp"
#include "ptyd/proto/pty.hpp"

namespace {

using namespace zuq_proto;

// 16 KiB of what a shell session prints: colour escapes, prompts, CR LF, some Japanese names.
std::string terminal_output() {
    const std::string lines[] = {
        "\x1b[32muser@host\x1b[0m:\x1b[34m~/src/zuq\x1b[0m$ ls -la\r\n",
        "drwxr-xr-x  5 user user  4096 Dec 17 11:11 \x1b[1;34mptyd\x1b[0m\r\n",
        "-rw-r--r--  1 user user 28870 Dec 17 11:11 設計メモ.md\r\n",
        "-rwxr-xr-x  1 user user  3379 Dec 17 11:11 \x1b[1;32mbuild.sh\x1b[0m\r\n",
        "\tcompiling frame.cpp ... \x1b[33mwarning\x1b[0m: unused \"value\" at C:\\path\r\n",
    };
    std::string out;
    for (std::size_t i = 0; out.size() < 16 * 1024; ++i) {
        out += lines[i % std::size(lines)];
    }
    out.resize(16 * 1024);
    while ((static_cast<unsigned char>(out.back()) & 0xC0) == 0x80 ||
           static_cast<unsigned char>(out.back()) >= 0xC0) {
        out.pop_back();  // keep the text valid UTF-8
    }
    return out;
}

const std::string& sample_text() {
    static const std::string text = terminal_output();
    return text;
}

Frame sample_frame() {
    return Frame{PROTOCOL_VERSION,
                 pty::output_event("s-0123456789abcdef0123456789abcdef", sample_text())};
}

void BM_frame_encode(benchmark::State& state) {
    const Frame frame = sample_frame();
    for (auto _ : state) {
        auto out = frame::encode(frame);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_text().size()));
}
BENCHMARK(BM_frame_encode);

void BM_frame_decode(benchmark::State& state) {
    const std::string wire = *frame::encode(sample_frame());
    for (auto _ : state) {
        auto frame = frame::decode(wire);
        benchmark::DoNotOptimize(frame);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_text().size()));
}
BENCHMARK(BM_frame_decode);

// The same envelope as a plain JSON value, written and read by the library alone.
Value sample_value() {
    const Frame frame = sample_frame();
    const auto& event = std::get<Event>(frame.message);
    return Value{{"version", 2}, {"kind", "event"}, {"event", event.event}, {"data", event.data}};
}

void BM_json_dump(benchmark::State& state) {
    const Value value = sample_value();
    for (auto _ : state) {
        auto out = value.dump();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_text().size()));
}
BENCHMARK(BM_json_dump);

void BM_json_parse(benchmark::State& state) {
    const std::string text = sample_value().dump();
    for (auto _ : state) {
        auto value = Value::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sample_text().size()));
}
BENCHMARK(BM_json_parse);

}  // namespace
