// The local model's download measured against the standard tools, on one 1 GiB file:
// - its transfer from a loopback HTTPS hub by QwenDownloader (start() until every byte is on
//   disk, then until it is verified and installed), against `curl -o` of the same URL, with the
//   process's peak resident memory during the downloader's run and the most body bytes that
//   waited in memory between the transfer and the file writer;
// - the file's verification by QwenDownloader::matches, against `openssl dgst -sha256`.
// bench/model/run.sh runs them and prints the ratios. The file is written into a folder beside
// this program at start and removed at the end.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "ai/service/qwen_downloader.hpp"
#include "tests/support/https_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zuq::ai::QwenDownloader;
using zuq::ai::QwenManifest;
using zuq::ai::QwenState;

constexpr std::int64_t fileBytes = std::int64_t{1} << 30;

// A shell command line of words, each quoted (none holds a quote).
std::string commandLine(std::initializer_list<std::string> words) {
    std::string line;
    for (const std::string& word : words) {
        line.append(line.empty() ? "'" : " '").append(word).append("'");
    }
    return line;
}

// Kibibytes of the process's peak resident set (VmHWM), or its current one (VmRSS).
std::int64_t statusKib(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(field + ":")) {
            return std::stoll(line.substr(field.size() + 1));
        }
    }
    return 0;
}

// The peak resident set starts again from the current one.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// The file, its digest and a hub that serves it; made once, removed at exit.
class Workload {
  public:
    Workload() {
        std::string templ =
            (fs::read_symlink("/proc/self/exe").parent_path() / "qwen-bench.XXXXXX");
        if (::mkdtemp(templ.data()) == nullptr) {
            std::abort();
        }
        dir = templ;
        file = dir / "model.safetensors";
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                       EVP_MD_CTX_free);
        EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr);
        std::ofstream out(file, std::ios::binary);
        std::mt19937_64 rng(42);
        std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
        for (std::int64_t done = 0; done < fileBytes; done += 1 << 20) {
            for (auto& word : block) {
                word = rng();
            }
            out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
            EVP_DigestUpdate(digest.get(), block.data(), 1 << 20);
        }
        out.close();
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(digest.get(), sum, &length);
        static constexpr char hex[] = "0123456789abcdef";
        for (unsigned i = 0; i < length; ++i) {
            sha256 += hex[sum[i] >> 4];
            sha256 += hex[sum[i] & 15];
        }
        server = std::make_unique<zuq::test::HttpsServer>([this](const zuq::test::Request& r) {
            return zuq::test::HttpsServer::serve_file(r, file, true);
        });
        ::setenv("ZUQ_CA_FILE", server->ca_file().c_str(), 1);
    }
    ~Workload() {
        server.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    QwenManifest::File entry() const { return {"model.safetensors", fileBytes, sha256}; }
    std::string hubHost() const { return "localhost:" + std::to_string(server->port()); }

    fs::path dir;
    fs::path file;
    std::string sha256;
    std::unique_ptr<zuq::test::HttpsServer> server;
};

Workload& workload() {
    static Workload w;
    return w;
}

void BM_Download_CurlO(benchmark::State& state) {
    Workload& w = workload();
    const fs::path out = w.dir / "curl.out";
    const std::string url =
        w.server->url("localhost", "/mlx-community/Qwen3.5-4B-4bit/resolve/" +
                                       std::string(QwenManifest::revision) + "/model.safetensors");
    const std::string command = commandLine({"curl", "-s", "-S", "-f", "-o", out.string(),
                                             "--cacert", w.server->ca_file().string(), url});
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        fs::remove(out);
    }
    state.SetBytesProcessed(state.iterations() * fileBytes);
}
BENCHMARK(BM_Download_CurlO)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Download_QwenDownloader(benchmark::State& state) {
    Workload& w = workload();
    QwenDownloader::Options options;
    options.files = {w.entry()};
    options.directory = w.dir / "models" / "qwen-bench";
    options.hub = {w.hubHost(), "localhost"};
    options.freeBytes = [] { return std::numeric_limits<std::int64_t>::max() / 2; };
    double installSeconds = 0;
    std::int64_t peakKib = 0;
    std::int64_t riseKib = 0;
    std::size_t peakWaiting = 0;
    for (auto _ : state) {
        QwenDownloader downloader(options);
        downloader.erase();
        const std::int64_t before = statusKib("VmRSS");
        resetPeak();
        const auto begin = std::chrono::steady_clock::now();
        downloader.start();
        // The transfer ends when the file's last byte is written; verifying and moving follow.
        while (downloader.snapshot() != QwenState::downloading(fileBytes, fileBytes) &&
               downloader.snapshot().isDownloading()) {
            std::this_thread::sleep_for(200us);
        }
        const auto transferred = std::chrono::steady_clock::now();
        while (downloader.snapshot().isDownloading()) {
            std::this_thread::sleep_for(200us);
        }
        const auto installed = std::chrono::steady_clock::now();
        if (downloader.snapshot() != QwenState::ready()) {
            state.SkipWithError(("download failed: " + downloader.snapshot().wire(0)).c_str());
            break;
        }
        state.SetIterationTime(std::chrono::duration<double>(transferred - begin).count());
        installSeconds += std::chrono::duration<double>(installed - begin).count();
        peakKib = std::max(peakKib, statusKib("VmHWM"));
        riseKib = std::max(riseKib, statusKib("VmHWM") - before);
        peakWaiting = std::max(peakWaiting, downloader.peakWaiting());
        downloader.erase();
    }
    state.SetBytesProcessed(state.iterations() * fileBytes);
    state.counters["install_seconds"] =
        benchmark::Counter(installSeconds, benchmark::Counter::kAvgIterations);
    state.counters["peak_rss_kib"] = static_cast<double>(peakKib);
    state.counters["peak_rss_rise_kib"] = static_cast<double>(riseKib);
    state.counters["peak_waiting_bytes"] = static_cast<double>(peakWaiting);
}
BENCHMARK(BM_Download_QwenDownloader)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_Hash_OpensslDgst(benchmark::State& state) {
    Workload& w = workload();
    const std::string command =
        commandLine({"openssl", "dgst", "-sha256", w.file.string()}).append(" >/dev/null");
    for (auto _ : state) {
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("openssl failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * fileBytes);
}
BENCHMARK(BM_Hash_OpensslDgst)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_Hash_Matches(benchmark::State& state) {
    Workload& w = workload();
    const QwenManifest::File entry = w.entry();
    for (auto _ : state) {
        const auto matched = QwenDownloader::matches(w.file, entry);
        if (!matched || !*matched) {
            state.SkipWithError("the digest does not match");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * fileBytes);
}
BENCHMARK(BM_Hash_Matches)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
