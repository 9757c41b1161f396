#include "tests/ai/ai_test_host.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "platform/xpc/launch.hpp"
#include "platform/xpc/paths.hpp"
#include "tests/support/read_file.hpp"
#include "tests/support/scoped_env.hpp"

namespace zuq::test {

namespace {
constexpr auto reply_limit = std::chrono::seconds(30);
}

SocketRemoval::SocketRemoval(const std::filesystem::path& socket)
    : name_(socket.filename().string()), inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_TRUE(inotify_);
    EXPECT_GE(::inotify_add_watch(inotify_.get(), socket.parent_path().c_str(), IN_DELETE), 0);
}

bool SocketRemoval::wait() {
    const auto deadline = std::chrono::steady_clock::now() + reply_limit;
    for (;;) {
        alignas(inotify_event) char buf[4096];
        const ssize_t n = ::read(inotify_.get(), buf, sizeof(buf));
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buf + at);
            if (event->len > 0 && name_ == event->name) {
                return true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd p{inotify_.get(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

void outlive_idle_services(const std::filesystem::path& service, int lives) {
    const char* idle = std::getenv("ZUQ_XPC_IDLE_SECONDS");
    const std::string idle_seconds = idle != nullptr ? idle : "60";
    ScopedEnv run("XDG_RUNTIME_DIR", nullptr), home("HOME", nullptr),
        path("ZUQ_XPC_SERVICE_PATH", nullptr), idle_env("ZUQ_XPC_IDLE_SECONDS", nullptr);
    ServiceEnvironment witness{service};
    ::setenv("ZUQ_XPC_IDLE_SECONDS", idle_seconds.c_str(), 1);
    for (int life = 0; life < lives; ++life) {
        std::optional<SocketRemoval> removal;
        {
            TestClient client(witness, nullptr);
            ASSERT_EQ(client.one("partial"), "");
            removal.emplace(witness.socket());
        }
        ASSERT_TRUE(removal->wait()) << "the witness service never ended";
    }
}

ServiceEnvironment::ServiceEnvironment(const std::filesystem::path& service) {
    const auto run = dir_ / "run";
    const auto home = dir_ / "home";
    std::filesystem::create_directories(home);
    ::mkdir(run.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("ZUQ_XPC_SERVICE_PATH", service.c_str(), 1);
    // Services left behind by a failed test end soon on their own.
    ::setenv("ZUQ_XPC_IDLE_SECONDS", "5", 1);
    // A fetch that a test did not point at its own loopback hub goes nowhere: never to the
    // public hub.
    ::setenv("ZUQ_MODEL_HUB_HOST", "localhost:1", 1);
}

ServiceEnvironment::~ServiceEnvironment() {
    std::lock_guard lock(mutex_);
    for (pid_t pid : pids_) {
        kill_and_wait(pid);
    }
    // The services' standard error: what a sanitizer found in them is a failure of the test.
    const std::string text = readFile(socket().parent_path() / "dev.zuq.ZUQAIService.log");
    if (text.find("Sanitizer") != std::string::npos ||
        text.find("runtime error") != std::string::npos) {
        ADD_FAILURE() << "the service reported:\n" << text;
    }
}

std::filesystem::path ServiceEnvironment::socket() const {
    return xpc::socket_path(dir_ / "run" / "zuq-xpc", ai::ZUQAIServiceInfo::xpcServiceName);
}

void ServiceEnvironment::remember(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (pid > 0 && std::find(pids_.begin(), pids_.end(), pid) == pids_.end()) {
        pids_.push_back(pid);
    }
}

bool ended(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream stat(proc + "/stat");
    std::string line;
    if (!std::getline(stat, line)) {
        return true;
    }
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.compare(close + 2, 1, "Z") != 0) {
        return false;
    }
    // A killed process's main thread turns zombie while its other threads may still be exiting
    // and holding its descriptors (the service's socket among them): it has ended only once the
    // main thread is the last one left.
    std::error_code ec;
    std::size_t threads = 0;
    for (std::filesystem::directory_iterator it(proc + "/task", ec), end; !ec && it != end;
         it.increment(ec)) {
        ++threads;
    }
    return threads <= 1;
}

std::size_t threads_named(pid_t pid, const std::string& name) {
    std::size_t count = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
         !ec && it != end; it.increment(ec)) {
        std::string comm;
        std::getline(std::ifstream(it->path() / "comm"), comm);
        count += comm == name ? 1 : 0;
    }
    return count;
}

void kill_and_wait(pid_t pid) {
    ::kill(pid, SIGKILL);
    for (int i = 0; i < 500 && !ended(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ScriptedHost::readPage(std::string tab, ai::OptionalStringReply reply) {
    {
        std::lock_guard lock(mutex_);
        questions_.push_back("readPage:" + tab);
    }
    changed_.notify_all();
    reply(page);
}

void ScriptedHost::readLogs(std::string tab, ai::OptionalStringReply reply) {
    {
        std::lock_guard lock(mutex_);
        questions_.push_back("readLogs:" + tab);
    }
    changed_.notify_all();
    reply(logs);
}

void ScriptedHost::listTabs(ai::TabsReply reply) {
    {
        std::lock_guard lock(mutex_);
        questions_.push_back("listTabs");
        if (hold_tabs) {
            held_.push_back(std::move(reply));
            changed_.notify_all();
            return;
        }
    }
    changed_.notify_all();
    reply(tabs);
}

std::vector<std::string> ScriptedHost::questions() const {
    std::lock_guard lock(mutex_);
    return questions_;
}

bool ScriptedHost::wait_held(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return held_.size() >= count; });
}

void ScriptedHost::release_tabs() {
    std::vector<ai::TabsReply> held;
    {
        std::lock_guard lock(mutex_);
        held.swap(held_);
        hold_tabs = false;
    }
    for (auto& reply : held) {
        reply(tabs);
    }
}

TestClient::TestClient(ServiceEnvironment& env, std::shared_ptr<ScriptedHost> host)
    : env_(env),
      connection_(std::make_shared<xpc::Connection>(ai::ZUQAIServiceInfo::xpcServiceName,
                                                    xpc::locate_service("ZUQAIService"))) {
    connection_->set_remote_object_interface(ai::ZUQAIInterface());
    if (host) {
        connection_->set_exported_interface(ai::ZUQCapabilitiesInterface());
        connection_->set_exported_object(ai::exported(std::shared_ptr<ai::ZUQCapabilities>(host)));
    }
    connection_->resume();
}

TestClient::~TestClient() {
    env_.remember(connection_->process_identifier());
}

void TestClient::remember(ServiceEnvironment& env, const std::weak_ptr<xpc::Connection>& weak) {
    if (auto connection = weak.lock()) {
        env.remember(connection->process_identifier());
    }
}

void TestClient::start(bool qwen, const std::string& prompt, std::function<void(Generation)> done) {
    auto once = std::make_shared<std::atomic<bool>>(false);
    ai::ZUQAIProxy ai(
        connection_->remote_object_proxy_with_error_handler([done, once](const xpc::Error& e) {
            if (!once->exchange(true)) {
                done(Generation{std::nullopt, std::nullopt, e.description, true});
            }
        }));
    auto reply = [&env = env_, weak = std::weak_ptr(connection_), done, once](
                     std::optional<std::string> text, std::optional<std::string> error) {
        remember(env, weak);
        if (!once->exchange(true)) {
            done(Generation{std::move(text), std::move(error), std::nullopt, true});
        }
    };
    if (qwen) {
        ai.generateQwen(prompt, reply);
    } else {
        ai.generate(prompt, reply);
    }
}

Generation TestClient::generation(bool qwen, const std::string& prompt) {
    auto promise = std::make_shared<std::promise<Generation>>();
    auto future = promise->get_future();
    start(qwen, prompt, [promise](Generation g) { promise->set_value(std::move(g)); });
    if (future.wait_for(reply_limit) != std::future_status::ready) {
        return Generation{};
    }
    return future.get();
}

std::optional<std::string> TestClient::one(const std::string& selector) {
    auto promise = std::make_shared<std::promise<std::optional<std::string>>>();
    auto future = promise->get_future();
    auto once = std::make_shared<std::atomic<bool>>(false);
    ai::ZUQAIProxy ai(
        connection_->remote_object_proxy_with_error_handler([promise, once](const xpc::Error&) {
            if (!once->exchange(true)) {
                promise->set_value(std::nullopt);
            }
        }));
    auto reply = [&env = env_, weak = std::weak_ptr(connection_), promise, once](std::string text) {
        remember(env, weak);
        if (!once->exchange(true)) {
            promise->set_value(std::move(text));
        }
    };
    if (selector == "partial") {
        ai.partial(reply);
    } else if (selector == "modelStatus") {
        ai.modelStatus(reply);
    } else if (selector == "modelFetch") {
        ai.modelFetch(reply);
    } else if (selector == "modelStop") {
        ai.modelStop(reply);
    } else {
        ai.modelErase(reply);
    }
    if (future.wait_for(reply_limit) != std::future_status::ready) {
        return std::nullopt;
    }
    return future.get();
}

}  // namespace zuq::test
