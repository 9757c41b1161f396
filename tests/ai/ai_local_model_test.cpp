// The local-model selectors end to end: a host written in C loads libZUQAIClient and drives the
// real service, started on demand with a private HOME, so that the model folder is the test's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "ai/service/qwen_downloader.hpp"
#include "ai/service/qwen_manifest.hpp"
#include "platform/model_hub/hub_configuration.hpp"
#include "platform/tokenizer/tokenizer.hpp"
#include "platform/xpc/socket.hpp"
#include "tests/support/read_file.hpp"
#include "tests/ai/ai_test_host.hpp"
#include "tests/ai/client_host.h"
#include "tests/ai/model_folder.hpp"
#include "tests/ai/test_manifest.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/tokenizer_fixture.hpp"

namespace zuq::test {
namespace {

using ai::QwenDownloader;
using ai::QwenManifest;

constexpr int wait_seconds = 30;
constexpr std::int32_t status_op = 0, fetch_op = 1, stop_op = 2, erase_op = 3, partial_op = 4;

std::string or_null(const char* s) {
    return s == nullptr ? "(null)" : s;
}

// The ten files at their exact sizes: JSON padded with spaces, the tokenizer that the tests
// write, a chat template, and the weights as a hole behind a valid header.
void writeInstalledModel(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    TokenizerFixture tokenizer;
    tokenizer.config.erase("chat_template");
    for (const QwenManifest::File& file : QwenManifest::files()) {
        const auto path = folder / file.name;
        if (file.name == "model.safetensors") {
            writeModelFiles(folder, file.size);
        } else if (file.name == "model.safetensors.index.json" || file.name == "config.json") {
            // Written with the weights; padded below.
        } else if (file.name == "tokenizer.json") {
            writeJson(path, tokenizer.tokenizer, file.size);
        } else if (file.name == "tokenizer_config.json") {
            writeJson(path, tokenizer.config, file.size);
        } else if (file.name == "chat_template.jinja") {
            std::string text = "{%- for message in messages %}{{ message.content }}{%- endfor %}";
            text.resize(static_cast<std::size_t>(file.size), ' ');
            writeText(path, text);
        } else {
            writeJson(path, nlohmann::json::object(), file.size);
        }
    }
    for (const char* name : {"config.json", "model.safetensors.index.json"}) {
        const auto path = folder / name;
        std::ifstream in(path);
        const nlohmann::json value = nlohmann::json::parse(in);
        for (const QwenManifest::File& file : QwenManifest::files()) {
            if (file.name == name) {
                writeJson(path, value, file.size);
            }
        }
    }
}

class LocalModelTest : public ::testing::Test {
  protected:
    explicit LocalModelTest(const char* service = ZUQ_AI_SERVICE_BIN) : env(service) {}

    void SetUp() override {
        ASSERT_TRUE(client_host_load(ZUQ_AI_CLIENT_LIB));
        client_host_script("tab", "page", "logs");
    }
    void TearDown() override {
        client_host_disconnect();
        client_host_finish();
        forget_service();
    }

    void forget_service() {
        auto link = xpc::connect_to(env.socket());
        if (link) {
            if (auto peer = xpc::peer_of(link->get())) {
                env.remember(peer->pid);
            }
        }
    }

    struct Answer {
        std::string text;
        std::string error;
    };
    Answer generateQwen(const char* prompt) {
        const int n = client_host_generate(true, prompt);
        EXPECT_TRUE(client_host_wait(n, wait_seconds)) << prompt;
        EXPECT_EQ(client_host_completions(n), 1);
        return {or_null(client_host_text(n)), or_null(client_host_error(n))};
    }
    std::string model(std::int32_t op) {
        const int n = client_host_model(op);
        EXPECT_TRUE(client_host_wait(n, wait_seconds)) << op;
        EXPECT_EQ(client_host_completions(n), 1);
        return or_null(client_host_text(n));
    }
    // The status once it no longer reads "downloading:". Polled slowly: the host keeps a record
    // of every request it made.
    std::string settled_status() {
        std::string status = model(status_op);
        for (int i = 0; i < 300 && status.starts_with("downloading:"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            status = model(status_op);
        }
        return status;
    }

    std::filesystem::path home() const { return env.root() / "home"; }
    std::filesystem::path model_folder() const {
        return home() / "Library" / "Application Support" / "ZUQ" / "models" /
               "qwen3.5-4b-4bit-0e7ffd5c";
    }

    ServiceEnvironment env;
};

// "missing:" and a byte count near `free` (other programs write to the volume meanwhile).
void expect_missing_near(const std::string& status, std::int64_t free) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(status, m, std::regex("missing:(0|[1-9][0-9]*)"))) << status;
    const std::int64_t reported = std::stoll(m[1]);
    EXPECT_LT(std::llabs(reported - free), std::int64_t{1} << 30) << status;
}

TEST_F(LocalModelTest, fresh_service_has_no_partial_text_and_reports_the_model_missing) {
    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(model(partial_op), "");
    const std::int64_t free = QwenDownloader::freeBytes();
    expect_missing_near(model(status_op), free);
}

TEST_F(LocalModelTest, fetch_from_a_hub_serving_other_content_fails_verification_or_space) {
    HttpsServer hub([](const Request& request) {
        return Reply::text(std::string(4096, 'x') + request.path());
    });
    ScopedEnv host("ZUQ_MODEL_HUB_HOST", ("localhost:" + std::to_string(hub.port())).c_str());
    ScopedEnv ca("ZUQ_CA_FILE", hub.ca_file().c_str());
    // Read before the fetch: whether the volume has room for the model and the margin.
    std::filesystem::create_directories(home());
    const bool room =
        QwenDownloader::freeBytes() > QwenManifest::totalBytes + QwenDownloader::freeSpaceMargin;

    ASSERT_TRUE(client_host_connect(true));
    const std::string started = model(fetch_op);
    EXPECT_TRUE(started == "downloading:0:3061129077" || started == "failed:disk" ||
                started == "failed:verify")
        << started;
    EXPECT_EQ(settled_status(), room ? "failed:verify" : "failed:disk");
    EXPECT_EQ(generateQwen("質問").error, "qwen-not-installed");
    if (room) {
        const auto requests = hub.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests.front().path(),
                  "/mlx-community/Qwen3.5-4B-4bit/resolve/"
                  "0e7ffd5c629ef7719d4cbc04069232580bfa9d9c/config.json");
    }
}

TEST_F(LocalModelTest, installed_model_is_ready_and_generation_says_the_platform_cannot_run_it) {
    writeInstalledModel(model_folder());
    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(model(status_op), "ready");
    const Answer answer = generateQwen("質問");
    EXPECT_EQ(answer.text, "(null)");
    EXPECT_EQ(answer.error, "qwen-failed: this platform has no runtime for this model");
    EXPECT_EQ(std::string(client_host_questions()), "tabs\npage:tab\nlogs:tab");
    EXPECT_EQ(model(partial_op), "");

    // Erasing removes the folder; the model is then missing and requests are not installed.
    const std::string erased = model(erase_op);
    EXPECT_TRUE(erased.starts_with("missing:")) << erased;
    EXPECT_FALSE(std::filesystem::exists(model_folder()));
    EXPECT_EQ(generateQwen("質問").error, "qwen-not-installed");
}

TEST_F(LocalModelTest, damaged_tokenizer_fails_loading_with_the_tokenizers_description) {
    writeInstalledModel(model_folder());
    const auto tokenizer = model_folder() / "tokenizer.json";
    const auto size = std::filesystem::file_size(tokenizer);
    writeText(tokenizer, std::string(size, '{'));
    const auto expected =
        tokenizer::PretrainedTokenizer::fromFolder(model_folder(), hub::sharedDefault(), true);
    ASSERT_FALSE(expected);

    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(model(status_op), "ready");
    EXPECT_EQ(generateQwen("質問").error, "qwen-failed: " + expected.error().description);
}

// ---- The whole download through the service's test build, which fetches the small model of
// test_manifest.hpp from a loopback hub.

// Serves the test model's files by name; the file named by hold() waits until release().
class Hub {
  public:
    Hub() : server_([this](const Request& request) { return serve(request); }) {}
    ~Hub() { release(); }

    void hold(std::string name) {
        std::lock_guard lock(mutex_);
        held_ = std::move(name);
    }
    // Waits until the held file has been asked for.
    bool wait_held() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    std::size_t requests_for(const std::string& name) const {
        std::size_t n = 0;
        for (const Request& r : server_.requests()) {
            n += r.path().ends_with("/" + name) ? 1 : 0;
        }
        return n;
    }
    std::string host() const { return "localhost:" + std::to_string(server_.port()); }
    const std::filesystem::path& ca_file() const { return server_.ca_file(); }

  private:
    Reply serve(const Request& request) {
        const std::string path = request.path();
        const std::string name = path.substr(path.rfind('/') + 1);
        {
            std::unique_lock lock(mutex_);
            if (name == held_) {
                arrived_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return released_; });
            }
        }
        for (const TestModelFile& file : testModelFiles()) {
            if (file.name == name) {
                return Reply::text(file.content, 200, "application/octet-stream");
            }
        }
        return Reply::status_only(404);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::string held_;
    bool arrived_ = false;
    bool released_ = false;
    HttpsServer server_;  // last: stopped before the fields its handler uses go
};

std::int64_t test_model_bytes() {
    std::int64_t total = 0;
    for (const TestModelFile& file : testModelFiles()) {
        total += static_cast<std::int64_t>(file.content.size());
    }
    return total;
}

class ScriptedDownloadTest : public LocalModelTest {
  protected:
    ScriptedDownloadTest() : LocalModelTest(ZUQ_AI_SERVICE_SCRIPTED_BIN) {}

    std::string downloading(std::int64_t done) const {
        return "downloading:" + std::to_string(done) + ":" + std::to_string(total);
    }
    void expect_installed() const {
        for (const TestModelFile& file : testModelFiles()) {
            EXPECT_EQ(readFile(model_folder() / file.name), file.content) << file.name;
        }
        EXPECT_FALSE(std::filesystem::exists(model_folder().string() + ".partial"));
    }

    const std::int64_t total = test_model_bytes();
    const std::int64_t first = static_cast<std::int64_t>(testModelFiles().front().content.size());
    Hub hub;
    ScopedEnv hub_host{"ZUQ_MODEL_HUB_HOST", hub.host().c_str()};
    ScopedEnv hub_ca{"ZUQ_CA_FILE", hub.ca_file().c_str()};
};

TEST_F(ScriptedDownloadTest, fetch_shows_progress_then_ready_and_erase_removes_the_model) {
    hub.hold("model.safetensors");
    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(model(fetch_op), downloading(0));
    ASSERT_TRUE(hub.wait_held());
    EXPECT_EQ(model(status_op), downloading(first));
    // A second fetch while the first runs starts nothing and answers the progress.
    EXPECT_EQ(model(fetch_op), downloading(first));
    EXPECT_EQ(generateQwen("質問").error, "qwen-not-installed");

    hub.release();
    EXPECT_EQ(settled_status(), "ready");
    expect_installed();
    for (const TestModelFile& file : testModelFiles()) {
        EXPECT_EQ(hub.requests_for(file.name), 1u) << file.name;
    }
    EXPECT_EQ(model(fetch_op), "ready");
    // The engine follows the downloader: it now loads the folder, which holds no real model.
    EXPECT_EQ(generateQwen("質問").error,
              "qwen-failed: model.safetensors.index.json cannot be opened: No such file or "
              "directory");

    const std::string erased = model(erase_op);
    EXPECT_TRUE(erased.starts_with("missing:")) << erased;
    EXPECT_FALSE(std::filesystem::exists(model_folder()));
    EXPECT_TRUE(model(status_op).starts_with("missing:"));
}

TEST_F(ScriptedDownloadTest, stop_during_a_fetch_answers_missing_and_the_next_fetch_resumes) {
    hub.hold("model.safetensors");
    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(model(fetch_op), downloading(0));
    ASSERT_TRUE(hub.wait_held());
    const std::string stopped = model(stop_op);
    EXPECT_TRUE(stopped.starts_with("missing:")) << stopped;
    hub.release();
    EXPECT_TRUE(settled_status().starts_with("missing:"));

    // The completed first file is kept and not fetched again.
    EXPECT_EQ(model(fetch_op), downloading(0));
    EXPECT_EQ(settled_status(), "ready");
    expect_installed();
    EXPECT_EQ(hub.requests_for(testModelFiles().front().name), 1u);
}

// An erase from one host, held in its deletion of the model folder, while a second host fetches:
// the end is that of one order. The erase before the fetch answers with the fetch's run, which
// goes on to install the model; the fetch before the erase leaves "missing:" and no run.
TEST_F(ScriptedDownloadTest, an_erase_and_a_fetch_from_two_hosts_end_as_one_order_or_the_other) {
    const std::filesystem::path fifo = env.root() / "erase-hold";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ScopedEnv holdErase("ZUQ_TEST_HOLD_ERASE", fifo.c_str());
    ASSERT_TRUE(client_host_connect(true));
    ASSERT_TRUE(model(status_op).starts_with("missing:"));

    TestClient eraser(env, nullptr);
    std::optional<std::string> erased;
    std::thread erase([&] { erased = eraser.one("modelErase"); });
    // Opens once the erase waits at the FIFO; closing it lets the erase go on.
    base::Fd hold;
    const bool held = eventually([&] {
        hold = base::Fd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        return hold.get() >= 0;
    });
    const std::string fetched = model(fetch_op);
    hold.reset();
    erase.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(fetched, downloading(0));
    ASSERT_TRUE(erased);

    // Every run in the service has ended.
    std::string last;
    EXPECT_TRUE(eventually([&] {
        last = eraser.one("modelStatus").value_or("");
        return !last.starts_with("downloading:") &&
               threads_named(eraser.service_pid(), "qwen-download") == 0;
    }));
    if (erased->starts_with("missing:")) {
        // The fetch before the erase: nothing of its run may be left.
        EXPECT_TRUE(last.starts_with("missing:")) << last;
        EXPECT_FALSE(std::filesystem::exists(model_folder()));
    } else {
        EXPECT_TRUE(erased->starts_with("downloading:") || *erased == "ready") << *erased;
        EXPECT_EQ(last, "ready");
        expect_installed();
    }
}

TEST_F(ScriptedDownloadTest, download_keeps_a_service_without_connections_alive) {
    ScopedEnv idle("ZUQ_XPC_IDLE_SECONDS", "1");
    hub.hold("model.safetensors");
    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(model(fetch_op), downloading(0));
    ASSERT_TRUE(hub.wait_held());
    pid_t pid = 0;
    {
        auto link = xpc::connect_to(env.socket());
        ASSERT_TRUE(link);
        auto peer = xpc::peer_of(link->get());
        ASSERT_TRUE(peer);
        pid = peer->pid;
    }
    env.remember(pid);
    client_host_disconnect();
    // Well past the idle time with no connection: the download keeps the service running.
    outlive_idle_services(ZUQ_AI_SERVICE_BIN);
    EXPECT_FALSE(ended(pid));

    hub.release();
    ASSERT_TRUE(client_host_connect(true));
    EXPECT_EQ(settled_status(), "ready");
    auto link = xpc::connect_to(env.socket());
    ASSERT_TRUE(link);
    EXPECT_EQ(xpc::peer_of(link->get())->pid, pid);
}

}  // namespace
}  // namespace zuq::test
