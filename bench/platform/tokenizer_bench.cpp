// Encoding and decoding with the small fixture tokenizer: the split, the merges, the byte
// mapping and the repair, per megabyte of text of a few kinds.

#include <benchmark/benchmark.h>

#include <string>

#include "platform/tokenizer/tokenizer.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tokenizer_fixture.hpp"

namespace {

using zuq::tokenizer::PretrainedTokenizer;

std::shared_ptr<const PretrainedTokenizer> fixtureTokenizer() {
    // A function-local static, so the fixture is written and loaded once, on the first call, and
    // both benchmarks share the result. `dir` lives only until the lambda returns.
    static const auto tokenizer = [] {
        zuq::test::TempDir dir;
        zuq::test::TokenizerFixture().write(dir.path());
        return PretrainedTokenizer::fromFolder(dir.path(), zuq::hub::sharedDefault(), true).value();
    }();
    return tokenizer;
}

// Appends whole units, so no multibyte character is cut and the result can exceed `size`: the
// 55-byte English line reaches 1048630 bytes for 1048576 asked. An empty `unit` with a nonzero
// `size` would never end.
std::string repeated(std::string_view unit, std::size_t size) {
    std::string text;
    while (text.size() < size) {
        text += unit;
    }
    return text;
}

// `kind` is an unchecked index, so the Arg() values below must stay within 0 to 2.
const std::string& sample(int kind) {
    static const std::string texts[] = {
        repeated("The quick brown fox, aged 12, jumps over the lazy dog.\n", 1 << 20),
        repeated("今日は東京で会議があります。資料を確認してください。", 1 << 20),
        repeated("a", 1 << 20),
    };
    return texts[kind];
}

void BM_Encode(benchmark::State& state) {
    const auto tokenizer = fixtureTokenizer();
    const std::string& text = sample(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(tokenizer->encode(text, false));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Encode)->ArgName("english_japanese_run")->Arg(0)->Arg(1)->Arg(2);

void BM_Decode(benchmark::State& state) {
    const auto tokenizer = fixtureTokenizer();
    const std::string& text = sample(static_cast<int>(state.range(0)));
    // Encoded ahead of the loop, so that only decoding is timed.
    const auto ids = tokenizer->encode(text, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(tokenizer->decode(ids, false));
    }
    // Counts bytes of text, not ids, which keeps the rate comparable with BM_Encode.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Decode)->ArgName("english_japanese_run")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
