#include "ai/service/qwen_downloader.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <limits>
#include <numeric>
#include <utility>

#include "ai/service/free_space.hpp"
#include "ai/service/qwen_download_setup.hpp"
#include "base/fd.hpp"
#include "platform/xpc/background_work.hpp"

namespace zuq::ai {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() {
    return {errno, std::generic_category()};
}

PlatformError platformError(const std::string& what, std::error_code error) {
    return PlatformError{what + ": " + error.message()};
}

// The size of the file at `path`, or 0 when it is absent or unreadable.
std::int64_t sizeOr0(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

bool writeAll(int fd, const char* data, std::size_t length) {
    while (length > 0) {
        const ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Sleeps for `delay` unless `stop` is requested first; false when it was.
bool pause(const std::stop_token& stop, std::chrono::milliseconds delay) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock guard(mutex);
    return !wake.wait_for(guard, stop, delay, [] { return false; }) && !stop.stop_requested();
}

std::string hex(const unsigned char* bytes, unsigned length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned i = 0; i < length; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xf]);
    }
    return text;
}

}  // namespace

QwenDownloader& QwenDownloader::shared() {
    // Never destroyed: a run may still be going when the process ends.
    static QwenDownloader* const instance = new QwenDownloader(sharedDownloadOptions());
    return *instance;
}

QwenDownloader::QwenDownloader(Options options)
    : options(std::move(options)),
      partialDirectory(QwenManifest::partialDirectory(this->options.directory)),
      totalBytes(std::accumulate(
          this->options.files.begin(), this->options.files.end(), std::int64_t{0},
          [](std::int64_t sum, const QwenManifest::File& file) { return sum + file.size; })),
      state(installed(this->options.directory, this->options.files) ? QwenState::ready()
                                                                    : QwenState::missing()) {}

QwenDownloader::~QwenDownloader() {
    std::jthread run;
    std::shared_ptr<StreamingDownload> transfer;
    {
        std::lock_guard guard(lock);
        runGeneration.fetch_add(1);
        run = std::move(task);
        transfer = current;
    }
    if (transfer) {
        transfer->cancel();
    }
    // The jthread's destructor requests the stop and joins (the run first joins its predecessor).
}

QwenState QwenDownloader::snapshot() const {
    std::lock_guard guard(lock);
    if (state.isDownloading()) {
        return QwenState::downloading(finishedBytes + inFlight, totalBytes);
    }
    return state;
}

void QwenDownloader::start() {
    std::lock_guard guard(lock);
    if (state.isDownloading() || state.isReady()) {
        return;
    }
    finishedBytes = 0;
    inFlight = 0;
    state = QwenState::downloading(0, totalBytes);
    const std::uint64_t generation = runGeneration.fetch_add(1) + 1;
    // The run before this one has been stopped or has ended; the new run waits for its end
    // before it touches anything. Held through a shared pointer so that a failure to start the
    // new thread leaves it here, not joined under the lock.
    auto previous = std::make_shared<std::jthread>(std::move(task));
    previous->request_stop();
    const bool followsRun = previous->joinable();
    try {
        // The BackgroundWork token keeps the service from ending as idle while the run goes on.
        task = std::jthread(
            [this, generation, followsRun, previous,
             work = std::make_shared<xpc::BackgroundWork>()](std::stop_token stop) mutable {
                pthread_setname_np(pthread_self(), "qwen-download");
                // A background task: below the priority of the service's requests.
                ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 5);
                if (previous->joinable()) {
                    previous->join();
                }
                previous.reset();
                run(std::move(stop), generation, followsRun);
            });
    } catch (const std::system_error&) {
        task = std::move(*previous);
        state = QwenState::failed(QwenState::Failure::network);
    }
}

std::stop_source QwenDownloader::cancelRun() {
    if (current) {
        current->cancel();
    }
    return task.get_stop_source();
}

void QwenDownloader::stop() {
    std::stop_source run = [this] {
        std::lock_guard guard(lock);
        if (state.isDownloading()) {
            state = QwenState::missing();
        }
        return cancelRun();
    }();
    // Outside the lock: the run's stop callbacks end its transfer and its wait for data.
    run.request_stop();
}

void QwenDownloader::erase() {
    // Stopping the run, retiring its generation and setting `missing` are one step under the
    // lock: a start() from another connection comes either before it, and its run is stopped
    // here, or after it, and its run waits for the deletion below and keeps its own state.
    std::stop_source run = [this] {
        std::lock_guard guard(lock);
        runGeneration.fetch_add(1);
        state = QwenState::missing();
        ++erasing;
        return cancelRun();
    }();
    run.request_stop();
    {
        // Also waits for a replaced run's folder change in progress (see runSteps()).
        std::lock_guard guard(folders);
        removeFolder(options.directory);
        removeFolder(partialDirectory);
    }
    {
        std::lock_guard guard(lock);
        --erasing;
    }
    erased.notify_all();
}

bool QwenDownloader::installed() {
    return installed(QwenManifest::directory(), QwenManifest::files());
}

bool QwenDownloader::installed(const fs::path& directory,
                               const std::vector<QwenManifest::File>& files) {
    for (const QwenManifest::File& file : files) {
        struct stat st {};
        if (::stat((directory / file.name).c_str(), &st) != 0 ||
            static_cast<std::int64_t>(st.st_size) != file.size) {
            return false;
        }
    }
    return true;
}

std::int64_t QwenDownloader::freeBytes() {
    const std::uint64_t bytes = zuq::ai::freeBytes();
    constexpr auto most = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(std::min(bytes, most));
}

std::expected<bool, std::error_code> QwenDownloader::matches(const fs::path& path,
                                                             const QwenManifest::File& entry) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::unexpected(lastError());
    }
    if (static_cast<std::int64_t>(st.st_size) != entry.size) {
        return false;
    }
    const base::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        return std::unexpected(lastError());
    }
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest(EVP_MD_CTX_new(),
                                                                   EVP_MD_CTX_free);
    if (!digest || EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1) {
        return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
    }
    std::unique_ptr<char[]> buffer(new char[hashReadSize]);
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer.get(), hashReadSize);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(lastError());
        }
        if (n == 0) {
            break;
        }
        EVP_DigestUpdate(digest.get(), buffer.get(), static_cast<std::size_t>(n));
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    EVP_DigestFinal_ex(digest.get(), sum, &length);
    return hex(sum, length) == entry.sha256;
}

void QwenDownloader::set(QwenState value, std::uint64_t generation) {
    std::lock_guard guard(lock);
    if (isCurrent(generation)) {
        state = value;
    }
}

void QwenDownloader::run(std::stop_token stop, std::uint64_t generation, bool followsRun) {
    const Result result = runSteps(stop, generation, followsRun);
    if (result || stop.stop_requested() || std::holds_alternative<Cancellation>(result.error())) {
        return;  // a stopped run leaves the state as stop() or erase() made it
    }
    if (const auto* failure = std::get_if<Failure>(&result.error())) {
        set(QwenState::failed(failure->kind), generation);
    } else {
        set(QwenState::failed(QwenState::Failure::network), generation);
    }
}

QwenDownloader::Result QwenDownloader::runSteps(const std::stop_token& stop,
                                                std::uint64_t generation, bool followsRun) {
    // A run begun while an erase deletes the folders looks at them only once they are gone.
    {
        std::unique_lock guard(lock);
        if (!erased.wait(guard, stop, [this] { return erasing == 0; })) {
            return std::unexpected(Cancellation{});
        }
    }
    // A stopped run may have completed the install after its successor was started.
    if (followsRun && installed(options.directory, options.files)) {
        set(QwenState::ready(), generation);
        return {};
    }
    const std::int64_t needed = totalBytes - existingPartialBytes();
    const std::int64_t free = options.freeBytes ? options.freeBytes() : freeBytes();
    if (needed + freeSpaceMargin >= free) {
        return std::unexpected(Failure{QwenState::Failure::disk});
    }
    {
        std::lock_guard guard(folders);
        // A run stopped before it begins leaves nothing behind.
        if (!isCurrent(generation) || stop.stop_requested()) {
            return std::unexpected(Cancellation{});
        }
        std::error_code error;
        fs::create_directories(partialDirectory, error);
        if (error) {
            return std::unexpected(platformError("cannot make the download folder", error));
        }
    }
    for (const QwenManifest::File& file : options.files) {
        if (stop.stop_requested()) {
            return std::unexpected(Cancellation{});
        }
        if (Result fetched = fetch(file, partialDirectory, stop, generation); !fetched) {
            return fetched;
        }
        std::lock_guard guard(lock);
        if (isCurrent(generation)) {
            finishedBytes += file.size;
            inFlight = 0;
        }
    }
    {
        std::lock_guard guard(folders);
        if (!isCurrent(generation)) {
            return std::unexpected(Cancellation{});
        }
        removeFolder(options.directory);
        std::error_code error;
        fs::rename(partialDirectory, options.directory, error);
        if (error) {
            return std::unexpected(platformError("cannot install the model folder", error));
        }
    }
    set(QwenState::ready(), generation);
    return {};
}

QwenDownloader::Result QwenDownloader::fetch(const QwenManifest::File& file, const fs::path& folder,
                                             const std::stop_token& stop,
                                             std::uint64_t generation) {
    const fs::path dest = folder / file.name;
    const fs::path part = folder / (file.name + ".part");
    std::error_code error;
    if (fs::exists(dest, error)) {
        const auto complete = matches(dest, file);
        if (!complete) {
            return std::unexpected(platformError("cannot read " + file.name, complete.error()));
        }
        if (*complete) {
            return {};
        }
        fs::remove(dest, error);
    }
    for (std::size_t attempt = 1;; ++attempt) {
        Result downloaded = download(file, part, stop, generation);
        if (downloaded) {
            break;
        }
        // A failed attempt of a run that was stopped is the stop, whatever ended it.
        if (stop.stop_requested() || std::holds_alternative<Cancellation>(downloaded.error())) {
            return std::unexpected(Cancellation{});
        }
        if (const auto* failure = std::get_if<Failure>(&downloaded.error());
            failure != nullptr && failure->kind == QwenState::Failure::disk) {
            return downloaded;
        }
        if (attempt > options.retryDelays.size()) {
            return std::unexpected(Failure{QwenState::Failure::network});
        }
        if (!pause(stop, options.retryDelays[attempt - 1])) {
            return std::unexpected(Cancellation{});
        }
    }
    const auto complete = matches(part, file);
    if (!complete) {
        return std::unexpected(platformError("cannot read " + part.string(), complete.error()));
    }
    if (!*complete) {
        fs::remove(part, error);
        return std::unexpected(Failure{QwenState::Failure::verify});
    }
    fs::rename(part, dest, error);
    if (error) {
        return std::unexpected(platformError("cannot move " + part.string(), error));
    }
    return {};
}

QwenDownloader::Result QwenDownloader::download(const QwenManifest::File& file,
                                                const fs::path& part, const std::stop_token& stop,
                                                std::uint64_t generation) {
    const std::optional<std::string> url = QwenManifest::url(file, options.hub);
    if (!url) {
        return std::unexpected(Failure{QwenState::Failure::network});
    }
    const std::int64_t offset = sizeOr0(part);
    if (offset >= file.size) {
        return {};
    }
    StreamingDownload::Request request{*url, {}, options.timeout};
    if (offset > 0) {
        request.headers.push_back("Range: bytes=" + std::to_string(offset) + "-");
    }
    const base::Fd out(::open(part.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (out.get() < 0) {
        return std::unexpected(platformError("cannot open " + part.string(), lastError()));
    }

    auto transfer = std::make_shared<StreamingDownload>(
        std::move(request), offset,
        StreamingDownload::Options{options.hub, options.resolve, options.memoryBound,
                                   options.clock});
    // On every way out: a transfer whose consumer is gone must not wait, paused, for room.
    struct Finished {
        QwenDownloader& downloader;
        StreamingDownload& transfer;
        ~Finished() {
            transfer.cancel();
            const std::size_t peak = transfer.chunks().peakWaiting();
            std::size_t seen = downloader.peakWaitingBytes.load();
            while (peak > seen && !downloader.peakWaitingBytes.compare_exchange_weak(seen, peak)) {
            }
        }
    } finished{*this, *transfer};
    std::shared_ptr<StreamingDownload> replaced;
    {
        std::lock_guard guard(lock);
        if (!isCurrent(generation)) {
            return std::unexpected(Cancellation{});
        }
        transfer->start();
        replaced = std::exchange(current, transfer);
    }
    replaced.reset();  // outside the lock: releasing a transfer waits for its thread

    // The consumer's cancellation: the stream ends normally after what it holds, and the transfer
    // stops. Takes no lock of ours, so a stop under the downloader's lock cannot block on it.
    std::stop_callback onStop(stop, [&transfer] {
        transfer->chunks().finish();
        transfer->cancel();
    });

    std::int64_t written = offset;
    bool first = true;
    for (;;) {
        ChunkStream::Next next = transfer->chunks().next();
        if (std::holds_alternative<ChunkStream::End>(next)) {
            break;
        }
        if (auto* error = std::get_if<ChunkStream::Error>(&next)) {
            return std::visit([](auto&& e) { return Result(std::unexpected(Error(e))); }, *error);
        }
        const ChunkStream::Chunk& chunk = std::get<ChunkStream::Chunk>(next);
        if (first) {
            first = false;
            if (transfer->restarted()) {
                if (::ftruncate(out.get(), 0) != 0 || ::lseek(out.get(), 0, SEEK_SET) != 0) {
                    return std::unexpected(
                        platformError("cannot truncate " + part.string(), lastError()));
                }
                written = 0;
            } else if (::lseek(out.get(), 0, SEEK_END) < 0) {
                return std::unexpected(platformError("cannot seek " + part.string(), lastError()));
            }
        }
        const bool wrote = options.write ? options.write(out.get(), chunk.data(), chunk.size())
                                         : writeAll(out.get(), chunk.data(), chunk.size());
        if (!wrote) {
            return std::unexpected(Failure{QwenState::Failure::disk});
        }
        written += static_cast<std::int64_t>(chunk.size());
        {
            std::lock_guard guard(lock);
            if (isCurrent(generation)) {
                inFlight = written;
            }
        }
        if (written > file.size) {
            // Longer than the file can ever be: it will fail verification, so the rest of the
            // body is not written (a server that sends without end would fill the disk).
            transfer->cancel();
            break;
        }
    }
    if (stop.stop_requested()) {
        return std::unexpected(Cancellation{});
    }
    return {};
}

void QwenDownloader::removeFolder(const fs::path& folder) const {
    if (options.removeFolder) {
        options.removeFolder(folder);
        return;
    }
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

std::int64_t QwenDownloader::existingPartialBytes() const {
    std::int64_t sum = 0;
    for (const QwenManifest::File& file : options.files) {
        sum += std::max(sizeOr0(partialDirectory / file.name),
                        sizeOr0(partialDirectory / (file.name + ".part")));
    }
    return sum;
}

}  // namespace zuq::ai
