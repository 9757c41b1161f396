#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "ai/service/qwen_manifest.hpp"
#include "ai/service/qwen_state.hpp"
#include "ai/service/streaming_download.hpp"

namespace zuq::ai {

// What a downloader fetches, from where and how patiently. The defaults are the production
// values, taken from the manifest and the settings.
struct QwenDownloadOptions {
    std::vector<QwenManifest::File> files = QwenManifest::files();
    std::filesystem::path directory = QwenManifest::directory();  // the installed model
    ModelHub hub = ModelHub::fromSettings();
    std::vector<std::string> resolve;  // curl "HOST:PORT:ADDRESS" entries; none by default
    std::array<std::chrono::milliseconds, 3> retryDelays{
        std::chrono::seconds(2), std::chrono::seconds(5), std::chrono::seconds(10)};
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // longest wait for data
    std::function<std::int64_t()> freeBytes;  // empty: QwenDownloader::freeBytes()
    // Body bytes that may wait in memory between the transfer and the writer of the part file.
    std::size_t memoryBound = std::size_t{16} << 20;
    // Writes one chunk to the part file; false with errno set on failure. Empty: write(2).
    std::function<bool(int fd, const char* data, std::size_t length)> write;
    // Deletes a folder with its contents, ignoring errors. Empty: std::filesystem::remove_all.
    std::function<void(const std::filesystem::path& folder)> removeFolder;
    // Measures the wait for data; null: the steady clock.
    std::shared_ptr<const platform::Clock> clock = nullptr;
};

// Installs the local model: downloads the manifest's files into the partial folder, resumes part
// files, verifies every file by size and SHA-256, and moves the finished folder into place. One
// per process (`shared()`); every member is safe from any thread, and start(), stop() and erase()
// return without waiting for a run.
//
// A run is a background thread ("qwen-download") that notices a stop before each file, while it
// waits for data, after each transfer and during a retry wait. A run that was stopped never
// reports a failure; the state stays what stop() or erase() made it. Only one run at a time
// touches the files and the counters: a new run first waits for the previous one to end, and a
// run that a later start() or an erase() has replaced changes neither the state nor the folders.
//
// An erase and a start() from another thread end as if one came wholly before the other: either
// the erase stopped the run (`missing`, no run left), or the run began after the erase, waits for
// its deletion to end, and keeps its own state (`downloading`, then the run's end).
class QwenDownloader {
  public:
    using Failure = QwenFailure;
    using Options = QwenDownloadOptions;

    static constexpr std::int64_t freeSpaceMargin = 536'870'912;
    static constexpr std::size_t hashReadSize = 8'388'608;

    // The process's downloader, made on first use with the production options; never destroyed.
    static QwenDownloader& shared();

    // State `ready` when the model is installed, otherwise `missing`.
    explicit QwenDownloader(Options options = {});
    // Stops the run and waits for it.
    ~QwenDownloader();
    QwenDownloader(const QwenDownloader&) = delete;
    QwenDownloader& operator=(const QwenDownloader&) = delete;

    // The state; while downloading, with the bytes done so far out of the manifest's total.
    QwenState snapshot() const;
    // Begins a run, unless one is in progress or the model is ready.
    void start();
    // Cancels the run; `downloading` becomes `missing`, other states stay.
    void stop();
    // Stops, deletes the model and partial folders, state `missing`. A start() that comes while
    // the folders are being deleted begins a run that touches no file until they are gone.
    void erase();

    // The most body bytes that have waited in memory at once in any transfer that has ended.
    std::size_t peakWaiting() const { return peakWaitingBytes.load(); }

    // Whether every manifest file is in the model folder at its exact size (contents unread).
    static bool installed();
    static bool installed(const std::filesystem::path& directory,
                          const std::vector<QwenManifest::File>& files);
    // Bytes available to the user on the volume of the application-support folder (or of its
    // nearest existing parent); 0 when unknown.
    static std::int64_t freeBytes();
    // Whether `file` has `entry`'s size and SHA-256 digest; the size is tested first, and the
    // content is read only when it matches.
    static std::expected<bool, std::error_code> matches(const std::filesystem::path& file,
                                                        const QwenManifest::File& entry);

  private:
    struct Cancellation {};
    using Error = std::variant<Cancellation, Failure, PlatformError>;
    using Result = std::expected<void, Error>;

    void run(std::stop_token stop, std::uint64_t generation, bool followsRun);
    Result runSteps(const std::stop_token& stop, std::uint64_t generation, bool followsRun);
    Result fetch(const QwenManifest::File& file, const std::filesystem::path& folder,
                 const std::stop_token& stop, std::uint64_t generation);
    Result download(const QwenManifest::File& file, const std::filesystem::path& part,
                    const std::stop_token& stop, std::uint64_t generation);
    std::int64_t existingPartialBytes() const;
    // With `lock` held: cancels the transfer and returns the run's stop source, to be requested
    // once the lock is released.
    std::stop_source cancelRun();
    void removeFolder(const std::filesystem::path& folder) const;
    bool isCurrent(std::uint64_t generation) const { return generation == runGeneration.load(); }
    // Assigns the state, when `generation` is still the current run's.
    void set(QwenState value, std::uint64_t generation);

    const Options options;
    const std::filesystem::path partialDirectory;
    const std::int64_t totalBytes;

    mutable std::mutex lock;  // guards the fields below; held for short assignments only
    QwenState state;
    std::jthread task;                           // the latest run; joins the one before it
    std::shared_ptr<StreamingDownload> current;  // the latest transfer
    std::int64_t finishedBytes = 0;              // sizes of the files completed in the run
    std::int64_t inFlight = 0;                   // bytes held of the file in progress
    // The run allowed to change the state, the counters and the folders: raised by start() and
    // erase(), written under `lock`, read anywhere.
    std::atomic<std::uint64_t> runGeneration{0};
    // Erases whose deletion is under way, under `lock`. A run touches no file while there is
    // one, so that a run begun after an erase neither sees nor loses what the erase deletes.
    int erasing = 0;
    std::condition_variable_any erased;  // notified, without `lock`, when `erasing` falls
    std::atomic<std::size_t> peakWaitingBytes{0};

    // Orders a run's folder changes (making the partial folder, the final move) against erase()'s
    // deletion, so that nothing a replaced run does outlives an erase.
    std::mutex folders;
};

}  // namespace zuq::ai
