// QwenDownloader fetching a small test manifest from a real HTTPS hub on loopback.

#include "ai/service/qwen_downloader.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include "platform/main_queue/clock.hpp"
#include "platform/xpc/background_work.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/read_file.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_bytes.hpp"
#include "tests/support/trusted_ca.hpp"

namespace zuq::ai {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::eventually;
using test::HttpsServer;
using test::randomBytes;
using test::Reply;
using test::Request;
using Failure = QwenState::Failure;

void writeFile(const fs::path& path, const std::string& data) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A clock that moves only when told to and counts how often it has been looked at.
class CountingClock final : public platform::Clock {
  public:
    TimePoint now() const override {
        std::lock_guard guard(mutex_);
        ++reads_;
        return now_;
    }
    void advance(Duration by) {
        std::lock_guard guard(mutex_);
        now_ += by;
    }
    std::uint64_t reads() const {
        std::lock_guard guard(mutex_);
        return reads_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::uint64_t reads_ = 0;
    TimePoint now_{};
};

// The system calls that threads named `name` are blocked in, as /proc shows them: the call's
// number and arguments ("7 0x7f.. 0x1 0x3e8 ..."), or "running".
std::vector<std::string> blockedCalls(const std::string& name) {
    std::vector<std::string> calls;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) {
        return calls;
    }
    while (const dirent* entry = ::readdir(tasks)) {
        const fs::path task = fs::path("/proc/self/task") / entry->d_name;
        std::string comm;
        std::getline(std::ifstream(task / "comm"), comm);
        if (comm == name) {
            std::string call;
            std::getline(std::ifstream(task / "syscall"), call);
            calls.push_back(call);
        }
    }
    ::closedir(tasks);
    return calls;
}

// Whether the one transfer thread holds its connection unread: libcurl leaves a paused transfer's
// connection out of its poll(2), so the thread waits on libcurl's wake-up descriptor alone. A
// transfer that waits for data polls its connection as well.
bool transferHolds() {
    const std::vector<std::string> calls = blockedCalls("qwen-transfer");
    if (calls.size() != 1) {
        return false;
    }
    std::istringstream fields(calls[0]);
    long number = -1;
    std::string fds;
    std::string count;
    fields >> number >> fds >> count;
    constexpr long kPoll = 7;  // x86_64
    return number == kPoll && count == "0x1";
}

const std::string filePrefix =
    "/mlx-community/Qwen3.5-4B-4bit/resolve/" + std::string(QwenManifest::revision) + "/";

// A model of three files on a loopback hub, a model folder in a temporary home, and the
// downloader's options for them. The handler serves the files with ranges unless a test says
// otherwise for one file.
class QwenDownloaderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { test::trustedTestCa(); }

    QwenDownloaderTest()
        : server([this](const Request& r) { return serve(r); }, test::trustedTestCa()) {
        const std::pair<const char*, std::size_t> sizes[] = {
            {"config.json", 1500}, {"vocab.json", 200 * 1024}, {"model.safetensors", 1024 * 1024}};
        unsigned seed = 1;
        for (const auto& [name, size] : sizes) {
            const std::string data = randomBytes(size, seed++);
            contents[name] = data;
            files.push_back({name, static_cast<std::int64_t>(size), test::sha256Hex(data)});
            writeFile(source / name, data);
        }
    }

    // The served file for a request, or what the test's override answers.
    Reply serve(const Request& request) {
        const std::string path = request.path();
        if (!path.starts_with(filePrefix)) {
            return Reply::status_only(404);
        }
        const std::string name = path.substr(filePrefix.size());
        {
            std::lock_guard guard(mutex);
            if (auto it = overrides.find(name); it != overrides.end()) {
                return it->second(request, source / name);
            }
        }
        return HttpsServer::serve_file(request, source / name, true);
    }

    void override(const std::string& name,
                  std::function<Reply(const Request&, const fs::path&)> reply) {
        std::lock_guard guard(mutex);
        overrides[name] = std::move(reply);
    }

    QwenDownloader::Options options() {
        QwenDownloader::Options o;
        o.files = files;
        o.directory = directory;
        o.hub = ModelHub{"hub.test:" + std::to_string(server.port()), "alias.test"};
        o.resolve = test::loopbackResolve(server.port());
        o.retryDelays = {20ms, 50ms, 100ms};
        o.freeBytes = [this] { return freeBytes.load(); };
        // The data time-out never passes by itself: a stalled transfer waits for the test, however
        // slow the machine.
        o.clock = std::make_shared<platform::ManualClock>();
        return o;
    }

    std::vector<Request> requestsFor(const std::string& name) const {
        std::vector<Request> out;
        for (const Request& r : server.requests()) {
            if (r.path() == filePrefix + name) {
                out.push_back(r);
            }
        }
        return out;
    }

    // Waits until the downloader is no longer downloading and returns its state.
    static QwenState settled(const QwenDownloader& downloader) {
        EXPECT_TRUE(eventually([&] { return !downloader.snapshot().isDownloading(); }));
        return downloader.snapshot();
    }

    std::int64_t total() const {
        std::int64_t sum = 0;
        for (const auto& f : files) {
            sum += f.size;
        }
        return sum;
    }

    bool installedIntact() const {
        for (const auto& [name, data] : contents) {
            if (test::readFile(directory / name) != data) {
                return false;
            }
        }
        return !fs::exists(partial);
    }

    test::TempDir home;
    const fs::path source = home / "hub";
    const fs::path directory = home / "models" / "qwen-test";
    const fs::path partial = home / "models" / "qwen-test.partial";
    std::vector<QwenManifest::File> files;
    std::map<std::string, std::string> contents;
    std::atomic<std::int64_t> freeBytes{std::int64_t{1} << 50};
    std::mutex mutex;
    std::map<std::string, std::function<Reply(const Request&, const fs::path&)>> overrides;
    HttpsServer server;
};

TEST_F(QwenDownloaderTest, fetches_verifies_and_installs_the_model) {
    QwenDownloader downloader(options());
    EXPECT_EQ(downloader.snapshot(), QwenState::missing());
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::ready());
    EXPECT_TRUE(installedIntact());
    EXPECT_EQ(server.requests().size(), 3u);
    for (const Request& r : server.requests()) {
        EXPECT_EQ(r.header("Range"), std::nullopt);
    }
    EXPECT_TRUE(QwenDownloader::installed(directory, files));
    // A new downloader over the installed folder starts ready and does nothing on start().
    QwenDownloader again(options());
    EXPECT_EQ(again.snapshot(), QwenState::ready());
    again.start();
    again.stop();
    EXPECT_EQ(again.snapshot(), QwenState::ready());
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(QwenDownloaderTest, resumes_a_part_file_and_skips_completed_files) {
    writeFile(partial / "config.json", contents["config.json"]);
    writeFile(partial / "vocab.json.part", contents["vocab.json"].substr(0, 70000));
    QwenDownloader downloader(options());
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::ready());
    EXPECT_TRUE(installedIntact());
    EXPECT_TRUE(requestsFor("config.json").empty());
    ASSERT_EQ(requestsFor("vocab.json").size(), 1u);
    EXPECT_EQ(requestsFor("vocab.json")[0].header("Range"), "bytes=70000-");
}

TEST_F(QwenDownloaderTest, a_server_that_ignores_the_range_restarts_the_file_from_zero) {
    override("vocab.json", [](const Request& r, const fs::path& f) {
        return HttpsServer::serve_file(r, f, false);
    });
    writeFile(partial / "vocab.json.part", std::string(70000, 'x'));  // garbage, kept only if
                                                                      // not truncated
    QwenDownloader downloader(options());
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::ready());
    EXPECT_TRUE(installedIntact());
    EXPECT_EQ(requestsFor("vocab.json")[0].header("Range"), "bytes=70000-");
}

TEST_F(QwenDownloaderTest, an_altered_completed_file_is_fetched_again_from_byte_zero) {
    std::string altered = contents["vocab.json"];
    altered[1000] ^= 1;
    writeFile(partial / "vocab.json", altered);
    QwenDownloader downloader(options());
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::ready());
    EXPECT_TRUE(installedIntact());
    ASSERT_EQ(requestsFor("vocab.json").size(), 1u);
    EXPECT_EQ(requestsFor("vocab.json")[0].header("Range"), std::nullopt);
}

TEST_F(QwenDownloaderTest, a_complete_part_file_is_verified_and_moved_without_a_request) {
    writeFile(partial / "vocab.json.part", contents["vocab.json"]);
    QwenDownloader downloader(options());
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::ready());
    EXPECT_TRUE(requestsFor("vocab.json").empty());
    EXPECT_TRUE(installedIntact());
}

TEST_F(QwenDownloaderTest, a_part_file_longer_than_its_file_fails_verification) {
    writeFile(partial / "vocab.json.part", contents["vocab.json"] + "extra");
    QwenDownloader downloader(options());
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::failed(Failure::verify));
    EXPECT_TRUE(requestsFor("vocab.json").empty());
    EXPECT_FALSE(fs::exists(partial / "vocab.json.part"));
    EXPECT_TRUE(fs::exists(partial / "config.json"));
}

TEST_F(QwenDownloaderTest, wrong_content_fails_verification_without_a_retry) {
    override("vocab.json", [](const Request&, const fs::path& f) {
        return Reply::text(std::string(static_cast<std::size_t>(fs::file_size(f)), 'z'));
    });
    QwenDownloader downloader(options());
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::failed(Failure::verify));
    EXPECT_EQ(requestsFor("vocab.json").size(), 1u);
    EXPECT_FALSE(fs::exists(partial / "vocab.json.part"));
    EXPECT_TRUE(requestsFor("model.safetensors").empty());
    // A new start() begins again from downloading and fetches the file anew.
    override("vocab.json", [](const Request& r, const fs::path& f) {
        return HttpsServer::serve_file(r, f, true);
    });
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::ready());
    EXPECT_TRUE(installedIntact());
}

TEST_F(QwenDownloaderTest, a_body_longer_than_the_file_is_cut_short_and_fails_verification) {
    const fs::path endless = home / "endless";
    {
        std::ofstream out(endless, std::ios::binary);
        out << contents["vocab.json"];
    }
    fs::resize_file(endless, std::uintmax_t{1} << 32);  // sparse: 4 GiB announced
    override("vocab.json", [endless](const Request&, const fs::path&) {
        Reply reply = Reply::file(endless, 0, std::uint64_t{1} << 32);
        reply.stall_after = 1024 * 1024;  // then nothing: only the cut ends this transfer
        return reply;
    });
    QwenDownloader::Options o = options();
    o.timeout = std::chrono::hours(1);
    QwenDownloader downloader(o);
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::failed(Failure::verify));
    EXPECT_EQ(requestsFor("vocab.json").size(), 1u);
    EXPECT_FALSE(fs::exists(partial / "vocab.json.part"));
}

TEST_F(QwenDownloaderTest, every_other_status_is_retried_four_times_then_fails_as_network) {
    for (int status : {404, 416, 503, 302}) {
        SCOPED_TRACE(status);
        override("vocab.json", [status](const Request&, const fs::path&) {
            return status == 302 ? Reply::redirect(302, "https://evil.test/x")
                                 : Reply::status_only(status);
        });
        const std::size_t before = requestsFor("vocab.json").size();
        QwenDownloader downloader(options());
        downloader.start();
        EXPECT_EQ(settled(downloader), QwenState::failed(Failure::network));
        EXPECT_EQ(requestsFor("vocab.json").size() - before, 4u);
        EXPECT_TRUE(requestsFor("model.safetensors").empty());
    }
}

TEST_F(QwenDownloaderTest, three_transport_errors_then_success_complete_the_file) {
    std::atomic<int> served{0};
    override("model.safetensors", [&served](const Request& r, const fs::path& f) {
        Reply reply = HttpsServer::serve_file(r, f, true);
        if (served++ < 3) {
            reply.cut_after = 100 * 1024;
        }
        return reply;
    });
    QwenDownloader downloader(options());
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::ready());
    EXPECT_TRUE(installedIntact());
    const auto requests = requestsFor("model.safetensors");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);
    EXPECT_EQ(requests[1].header("Range"), "bytes=102400-");  // each attempt resumes
    EXPECT_EQ(requests[3].header("Range"), "bytes=307200-");
}

TEST_F(QwenDownloaderTest, four_transport_errors_fail_as_network_and_keep_the_part_file) {
    override("model.safetensors", [](const Request& r, const fs::path& f) {
        Reply reply = HttpsServer::serve_file(r, f, true);
        reply.cut_after = 1000;
        return reply;
    });
    QwenDownloader downloader(options());
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::failed(Failure::network));
    EXPECT_EQ(requestsFor("model.safetensors").size(), 4u);
    EXPECT_EQ(fs::file_size(partial / "model.safetensors.part"), 4000u);
    EXPECT_TRUE(fs::exists(partial / "vocab.json"));
}

TEST_F(QwenDownloaderTest, free_space_must_exceed_what_is_left_plus_the_margin) {
    // Already on disk: a complete config.json and a stale shorter part of it, which count once
    // (the larger), and 1000 bytes of the model.
    writeFile(partial / "config.json", contents["config.json"]);
    writeFile(partial / "config.json.part", "stale");
    writeFile(partial / "model.safetensors.part", contents["model.safetensors"].substr(0, 1000));
    const std::int64_t needed = total() - 1500 - 1000;

    freeBytes = needed + QwenDownloader::freeSpaceMargin;
    QwenDownloader downloader(options());
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::failed(Failure::disk));
    EXPECT_TRUE(server.requests().empty());

    freeBytes = needed + QwenDownloader::freeSpaceMargin + 1;
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::ready());
}

TEST_F(QwenDownloaderTest, no_free_space_fails_as_disk_and_creates_nothing) {
    freeBytes = 0;
    QwenDownloader downloader(options());
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::failed(Failure::disk));
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_EQ(downloader.snapshot().wire(77), "failed:disk");
}

// Writing past a file-size limit fails with EFBIG: the attempt fails as disk, and is not retried.
TEST_F(QwenDownloaderTest, a_write_error_fails_as_disk_without_a_retry) {
    struct Limit {
        rlimit old{};
        sighandler_t handler;
        explicit Limit(rlim_t bytes) : handler(::signal(SIGXFSZ, SIG_IGN)) {
            ::getrlimit(RLIMIT_FSIZE, &old);
            rlimit small = old;
            small.rlim_cur = bytes;
            ::setrlimit(RLIMIT_FSIZE, &small);
        }
        ~Limit() {
            ::setrlimit(RLIMIT_FSIZE, &old);
            ::signal(SIGXFSZ, handler);
        }
    };
    QwenDownloader downloader(options());
    {
        Limit limit(512 * 1024);
        downloader.start();
        EXPECT_EQ(settled(downloader), QwenState::failed(Failure::disk));
    }
    EXPECT_EQ(requestsFor("model.safetensors").size(), 1u);
    EXPECT_EQ(fs::file_size(partial / "model.safetensors.part"), 512u * 1024);
}

TEST_F(QwenDownloaderTest, progress_counts_finished_files_and_the_bytes_of_the_file_in_flight) {
    override("model.safetensors", [](const Request& r, const fs::path& f) {
        Reply reply = HttpsServer::serve_file(r, f, true);
        reply.stall_after = 10000;
        return reply;
    });
    writeFile(partial / "model.safetensors.part", contents["model.safetensors"].substr(0, 5000));
    QwenDownloader downloader(options());
    downloader.start();
    const QwenState expected = QwenState::downloading(1500 + 200 * 1024 + 5000 + 10000, total());
    EXPECT_TRUE(eventually([&] { return downloader.snapshot() == expected; }))
        << downloader.snapshot().wire(0);
    EXPECT_EQ(
        downloader.snapshot().wire(0),
        "downloading:" + std::to_string(1500 + 200 * 1024 + 15000) + ":" + std::to_string(total()));
    // start() while downloading starts nothing.
    downloader.start();
    EXPECT_EQ(requestsFor("model.safetensors").size(), 1u);
    downloader.stop();
    EXPECT_EQ(downloader.snapshot(), QwenState::missing());
}

TEST_F(QwenDownloaderTest, stop_during_a_transfer_keeps_the_part_file_for_the_next_run) {
    std::atomic<bool> stall{true};
    override("model.safetensors", [&stall](const Request& r, const fs::path& f) {
        Reply reply = HttpsServer::serve_file(r, f, true);
        if (stall) {
            reply.stall_after = 300000;
        }
        return reply;
    });
    QwenDownloader downloader(options());
    downloader.start();
    ASSERT_TRUE(eventually([&] {
        return fs::exists(partial / "model.safetensors.part") &&
               fs::file_size(partial / "model.safetensors.part") == 300000;
    }));
    downloader.stop();
    EXPECT_EQ(downloader.snapshot(), QwenState::missing());
    stall = false;
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::ready());
    EXPECT_TRUE(installedIntact());
    EXPECT_EQ(requestsFor("model.safetensors").back().header("Range"), "bytes=300000-");
}

TEST_F(QwenDownloaderTest, stop_during_a_retry_wait_ends_the_wait_at_once) {
    std::atomic<bool> failing{true};
    override("vocab.json", [&failing](const Request& r, const fs::path& f) {
        return failing ? Reply::status_only(503) : HttpsServer::serve_file(r, f, true);
    });
    QwenDownloader::Options o = options();
    o.retryDelays = {std::chrono::hours(1), std::chrono::hours(1), std::chrono::hours(1)};
    QwenDownloader downloader(o);
    downloader.start();
    ASSERT_TRUE(eventually([&] { return requestsFor("vocab.json").size() == 1; }));
    downloader.stop();
    EXPECT_EQ(downloader.snapshot(), QwenState::missing());
    // The next run starts only once the stopped one has ended, which it must do well before the
    // hour is out.
    failing = false;
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::ready());
}

TEST_F(QwenDownloaderTest, a_stop_during_the_last_attempt_leaves_missing_not_failed) {
    QwenDownloader* self = nullptr;
    std::atomic<int> attempts{0};
    override("model.safetensors", [&self, &attempts](const Request&, const fs::path&) {
        if (++attempts == 4) {
            self->stop();  // lands while the last attempt is in flight
        }
        return Reply::status_only(503);
    });
    QwenDownloader::Options o = options();
    o.retryDelays = {0ms, 0ms, 0ms};
    QwenDownloader downloader(o);
    self = &downloader;
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::missing());
    EXPECT_EQ(attempts.load(), 4);
    // Once the stopped run has ended, a new run resumes normally.
    override("model.safetensors", [](const Request& r, const fs::path& f) {
        return HttpsServer::serve_file(r, f, true);
    });
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::ready());
}

TEST_F(QwenDownloaderTest, stop_and_erase_leave_ready_and_failed_alone_or_missing) {
    override("vocab.json", [](const Request&, const fs::path&) { return Reply::status_only(404); });
    QwenDownloader::Options o = options();
    o.retryDelays = {0ms, 0ms, 0ms};
    QwenDownloader downloader(o);
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::failed(Failure::network));
    downloader.stop();
    EXPECT_EQ(downloader.snapshot(), QwenState::failed(Failure::network));
    downloader.erase();
    EXPECT_EQ(downloader.snapshot(), QwenState::missing());
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(QwenDownloaderTest, erase_of_an_installed_model_deletes_it_and_a_start_fetches_all_again) {
    QwenDownloader downloader(options());
    downloader.start();
    ASSERT_EQ(settled(downloader), QwenState::ready());
    downloader.stop();
    EXPECT_EQ(downloader.snapshot(), QwenState::ready());
    downloader.erase();
    EXPECT_EQ(downloader.snapshot(), QwenState::missing());
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_FALSE(fs::exists(partial));
    downloader.start();
    EXPECT_EQ(settled(downloader), QwenState::ready());
    EXPECT_EQ(server.requests().size(), 6u);
    EXPECT_TRUE(installedIntact());
}

// Erase at many points of a run: whatever the run was doing, nothing of it survives the erase.
// Each point is held by the hub until the erase has returned; the run is over when its token of
// background work is gone.
TEST_F(QwenDownloaderTest, erase_during_a_run_leaves_no_folders_and_missing) {
    struct Point {
        const char* what;
        std::string file;  // held when this file is asked for; empty: erase before any request
    };
    const Point points[] = {{"before the first request", ""},
                            {"at the first file", "config.json"},
                            {"at a later file", "vocab.json"},
                            {"at the last file", "model.safetensors"}};
    for (const Point& point : points) {
        SCOPED_TRACE(point.what);
        std::promise<void> open;
        std::shared_future<void> gate = open.get_future().share();
        if (!point.file.empty()) {
            override(point.file, [gate](const Request& r, const fs::path& f) {
                gate.wait();
                return HttpsServer::serve_file(r, f, true);
            });
        }
        const std::size_t before = point.file.empty() ? 0 : requestsFor(point.file).size();
        QwenDownloader downloader(options());
        downloader.start();
        if (!point.file.empty()) {
            ASSERT_TRUE(eventually([&] { return requestsFor(point.file).size() == before + 1; }));
        }
        downloader.erase();
        open.set_value();
        EXPECT_EQ(downloader.snapshot(), QwenState::missing());
        EXPECT_FALSE(fs::exists(directory));
        EXPECT_FALSE(fs::exists(partial));
        // The erased run winds down; then nothing of it may have come back.
        ASSERT_TRUE(eventually([] { return xpc::BackgroundWork::count() == 0; }));
        EXPECT_EQ(downloader.snapshot(), QwenState::missing());
        EXPECT_FALSE(fs::exists(directory));
        EXPECT_FALSE(fs::exists(partial));
        if (!point.file.empty()) {
            override(point.file, [](const Request& r, const fs::path& f) {
                return HttpsServer::serve_file(r, f, true);
            });
        }
    }
}

// Stands in for the downloader's folder deletion: once armed, the next deletion waits until it is
// released, so that a test can act while an erase is in the middle of its work.
class DeletionHold {
  public:
    void arm() {
        std::lock_guard guard(mutex_);
        armed_ = true;
    }
    void remove(const fs::path& folder) {
        {
            std::unique_lock guard(mutex_);
            if (armed_) {
                armed_ = false;
                held_ = true;
                changed_.notify_all();
                changed_.wait(guard, [this] { return released_; });
            }
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    bool waitHeld() {
        std::unique_lock guard(mutex_);
        return changed_.wait_for(guard, 30s, [this] { return held_; });
    }
    void release() {
        {
            std::lock_guard guard(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool armed_ = false;
    bool held_ = false;
    bool released_ = false;
};

// An erase from one connection, held before it deletes the model folder, while another
// connection fetches (and maybe stops, or erases once more). Whatever the state before, the end
// is that of one order: the erase before the fetch, whose run then goes on to its own end (here
// "failed:disk", the disk being full by then), or the fetch before the erase, which leaves
// `missing`, no run and no folders. The state never says `missing` while a run goes on.
TEST_F(QwenDownloaderTest, a_fetch_during_an_erase_ends_as_one_order_or_the_other) {
    override("config.json", [](const Request& r, const fs::path& f) {
        Reply reply = HttpsServer::serve_file(r, f, true);
        reply.stall_after = 512;
        return reply;
    });
    enum class Before { nothing, runInFlight, failedRun, installedByRun };
    enum class After { nothing, stop, erase };
    struct Case {
        const char* what;
        Before before;
        After after;  // what the second connection does after its fetch
    };
    const Case cases[] = {
        {"nothing fetched", Before::nothing, After::nothing},
        {"a run in flight", Before::runInFlight, After::nothing},
        {"a failed run", Before::failedRun, After::nothing},
        {"a model installed by a run", Before::installedByRun, After::nothing},
        {"nothing fetched; the fetch then stopped", Before::nothing, After::stop},
        {"nothing fetched; a second erase", Before::nothing, After::erase},
        {"a run in flight; a second erase", Before::runInFlight, After::erase},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(directory);
        fs::remove_all(partial);
        freeBytes = std::int64_t{1} << 50;
        DeletionHold hold;
        QwenDownloader::Options o = options();
        o.retryDelays = {0ms, 0ms, 0ms};
        o.removeFolder = [&hold](const fs::path& folder) { hold.remove(folder); };
        std::atomic<bool> fullDisk{false};
        o.write = [&fullDisk](int fd, const char* data, std::size_t length) {
            if (fullDisk) {
                errno = ENOSPC;
                return false;
            }
            return ::write(fd, data, length) == static_cast<ssize_t>(length);
        };
        QwenDownloader downloader(o);
        switch (c.before) {
            case Before::nothing:
                break;
            case Before::runInFlight:
                downloader.start();
                ASSERT_TRUE(eventually([&] {
                    std::error_code error;
                    return fs::file_size(partial / "config.json.part", error) == 512;
                }));
                break;
            case Before::failedRun:
                freeBytes = 0;
                downloader.start();
                ASSERT_EQ(settled(downloader), QwenState::failed(Failure::disk));
                freeBytes = std::int64_t{1} << 50;
                break;
            case Before::installedByRun:
                // Complete files in the partial folder: the run verifies and installs them
                // without a request.
                for (const auto& [name, data] : contents) {
                    writeFile(partial / name, data);
                }
                downloader.start();
                ASSERT_EQ(settled(downloader), QwenState::ready());
                break;
        }
        fullDisk = true;  // the fetch's run, if it goes on, fails at its first write

        hold.arm();
        QwenState erasedReply = QwenState::ready();
        std::thread eraser([&] {
            downloader.erase();
            erasedReply = downloader.snapshot();
        });
        const bool held = hold.waitHeld();
        downloader.start();
        const QwenState fetchedReply = downloader.snapshot();
        // The erase is held until the fetch's run has gone as far as it can without it: ended, or
        // blocked in a wait (futex) with no other run still winding down.
        EXPECT_TRUE(eventually([&] {
            const std::vector<std::string> runs = blockedCalls("qwen-download");
            constexpr const char* kFutex = "202 ";  // x86_64
            return !downloader.snapshot().isDownloading() ||
                   (runs.size() == 1 && runs[0].starts_with(kFutex));
        }));
        std::thread secondEraser;
        if (c.after == After::stop) {
            downloader.stop();
        } else if (c.after == After::erase) {
            secondEraser = std::thread([&] { downloader.erase(); });
            // It has stopped the fetch's run and now waits for the first erase's deletion.
            EXPECT_TRUE(eventually([&] { return downloader.snapshot() == QwenState::missing(); }));
        }
        hold.release();
        eraser.join();
        if (secondEraser.joinable()) {
            secondEraser.join();
        }
        ASSERT_TRUE(held);
        // Every run has ended; nothing of a stopped one may come back.
        ASSERT_TRUE(eventually([] { return xpc::BackgroundWork::count() == 0; }));
        const QwenState last = downloader.snapshot();

        if (c.after == After::nothing && erasedReply != QwenState::missing()) {
            // The erase, then the fetch, whose run found no model and failed writing.
            EXPECT_TRUE(fetchedReply.isDownloading()) << fetchedReply.wire(0);
            EXPECT_EQ(last, QwenState::failed(Failure::disk)) << last.wire(0);
        } else {
            // The fetch, then the erase (or a stop or erase after the fetch).
            EXPECT_EQ(last, QwenState::missing()) << last.wire(0);
            EXPECT_FALSE(fs::exists(partial));
        }
        EXPECT_FALSE(fs::exists(directory));
    }
}

// A writer slower than the network: what waits in memory stays under the bound, and the transfer
// waits for the writer. The writer is held in the largest file until the transfer holds its
// connection; the transfer's clock is then moved ten hours on, far past the data time-out, which
// must not count that pause, and the transfer judges its limits at that time before the writer
// goes on. The model completes and verifies with one request per file.
TEST_F(QwenDownloaderTest, a_slow_writer_keeps_what_waits_in_memory_under_the_bound) {
    constexpr std::size_t bound = 64 * 1024;
    auto clock = std::make_shared<CountingClock>();
    QwenDownloader::Options o = options();
    o.memoryBound = bound;
    o.timeout = 1h;  // on `clock` for the data; libcurl's own for connecting, whatever the load
    o.clock = clock;
    std::size_t total = 0;  // written so far, over all files (the run writes on one thread)
    std::promise<void> holding;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    o.write = [&](int fd, const char* data, std::size_t length) {
        const bool hold = total <= 300 * 1024 && total + length > 300 * 1024;
        total += length;
        if (hold) {
            holding.set_value();
            released.wait();
        }
        while (length > 0) {
            const ssize_t n = ::write(fd, data, length);
            if (n < 0) {
                return false;
            }
            data += n;
            length -= static_cast<std::size_t>(n);
        }
        return true;
    };
    struct Release {
        std::promise<void>& release;
        ~Release() { release.set_value(); }
    };
    QwenDownloader downloader(o);
    {
        Release onEveryWay{release};
        downloader.start();
        ASSERT_EQ(holding.get_future().wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(eventually(transferHolds)) << blockedCalls("qwen-transfer").size();
        clock->advance(10h);
        const std::uint64_t reads = clock->reads();
        // The second look at the clock comes after the transfer has judged its limits at the
        // moved time, still held.
        ASSERT_TRUE(eventually(
            [&] { return clock->reads() >= reads + 2 || blockedCalls("qwen-transfer").empty(); }));
    }
    EXPECT_EQ(settled(downloader), QwenState::ready());
    EXPECT_TRUE(installedIntact());
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_GE(downloader.peakWaiting(), bound / 2);  // the hold did fill it
    EXPECT_LE(downloader.peakWaiting(), bound);
}

TEST_F(QwenDownloaderTest, erase_during_a_stalled_transfer) {
    override("model.safetensors", [](const Request& r, const fs::path& f) {
        Reply reply = HttpsServer::serve_file(r, f, true);
        reply.stall_after = 4096;
        return reply;
    });
    auto downloader = std::make_unique<QwenDownloader>(options());
    downloader->start();
    ASSERT_TRUE(eventually([&] { return fs::exists(partial / "model.safetensors.part"); }));
    downloader->erase();
    EXPECT_EQ(downloader->snapshot(), QwenState::missing());
    downloader.reset();  // waits for the run
    EXPECT_FALSE(fs::exists(directory));
    EXPECT_FALSE(fs::exists(partial));
}

TEST_F(QwenDownloaderTest, installed_compares_sizes_only) {
    for (const auto& [name, data] : contents) {
        writeFile(directory / name, std::string(data.size(), 'a'));  // altered, right sizes
    }
    EXPECT_TRUE(QwenDownloader::installed(directory, files));
    EXPECT_EQ(QwenDownloader(options()).snapshot(), QwenState::ready());
    writeFile(directory / "vocab.json", std::string(200 * 1024 - 1, 'a'));
    EXPECT_FALSE(QwenDownloader::installed(directory, files));
    fs::remove(directory / "vocab.json");
    EXPECT_FALSE(QwenDownloader::installed(directory, files));
}

TEST_F(QwenDownloaderTest, matches_tests_the_size_then_the_digest) {
    const auto& entry = files[1];
    writeFile(home / "x", contents["vocab.json"]);
    EXPECT_EQ(QwenDownloader::matches(home / "x", entry), true);
    std::string altered = contents["vocab.json"];
    altered.back() ^= 1;
    writeFile(home / "x", altered);
    EXPECT_EQ(QwenDownloader::matches(home / "x", entry), false);
    writeFile(home / "x", contents["vocab.json"] + "!");
    EXPECT_EQ(QwenDownloader::matches(home / "x", entry), false);
    EXPECT_FALSE(QwenDownloader::matches(home / "absent", entry).has_value());
    // Larger than one read.
    const std::string big = randomBytes(QwenDownloader::hashReadSize + 12345, 99);
    writeFile(home / "big", big);
    EXPECT_EQ(QwenDownloader::matches(home / "big", {"big", static_cast<std::int64_t>(big.size()),
                                                     test::sha256Hex(big)}),
              true);
}

// The service's own downloader in a process of its own, pointed at a loopback hub by the settings
// alone: it asks that hub for the first file, trusts its CA, and works under $HOME.
TEST_F(QwenDownloaderTest, settings_point_a_fresh_process_at_another_hub_and_ca) {
    if (QwenDownloader::freeBytes() <= QwenManifest::totalBytes + QwenDownloader::freeSpaceMargin) {
        GTEST_SKIP() << "not enough free space for the real model's free-space test";
    }
    const QwenManifest::File& first = QwenManifest::files().front();
    override(first.name, [&first](const Request&, const fs::path&) {
        return Reply::text(std::string(static_cast<std::size_t>(first.size), 'x'));
    });
    const std::string hubHost = "localhost:" + std::to_string(server.port());
    test::DaemonProcess probe(ZUQ_QWEN_DOWNLOAD_PROBE_BIN,
                              {.env = {{"HOME", home.path().string()},
                                       {"ZUQ_MODEL_HUB_HOST", hubHost},
                                       {"ZUQ_CA_FILE", test::trustedTestCa().ca_file().string()}}});
    EXPECT_EQ(probe.wait_exit(), 0);
    EXPECT_EQ(probe.stdout_text(), "failed:verify\n") << probe.stderr_text();
    const auto requests = requestsFor(first.name);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Host"), hubHost);
    EXPECT_TRUE(fs::is_directory(home / "Library" / "Application Support" / "ZUQ" / "models" /
                                 "qwen3.5-4b-4bit-0e7ffd5c.partial"));
}

TEST(QwenDownloaderFreeBytes, measures_the_nearest_existing_folder_on_a_fresh_account) {
    test::TempDir home;
    test::ScopedEnv env("HOME", (home / "not" / "made" / "yet").c_str());
    EXPECT_GT(QwenDownloader::freeBytes(), 0);
    EXPECT_FALSE(fs::exists(home / "not"));
}

}  // namespace
}  // namespace zuq::ai
