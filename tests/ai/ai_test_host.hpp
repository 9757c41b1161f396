#pragma once

// A host for tests: it connects to a real service binary through the transport's client side,
// answers the service's questions from a script, and records them in order.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/protocol/ZUQAIProtocol.hpp"
#include "platform/xpc/connection.hpp"
#include "base/fd.hpp"
#include "tests/support/temp_dir.hpp"

namespace zuq::test {

// Points the transport at private folders of one TempDir and at `service` as the executable, so
// that parallel tests never share a service. Kills the services it saw when it goes.
class ServiceEnvironment {
  public:
    explicit ServiceEnvironment(const std::filesystem::path& service);
    ~ServiceEnvironment();
    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path socket() const;
    void remember(pid_t pid);

  private:
    TempDir dir_;
    std::mutex mutex_;  // guards pids_: replies record pids from the connection's queue
    std::vector<pid_t> pids_;
};

// The threads of process `pid` that are named `name`, as /proc lists them now.
std::size_t threads_named(pid_t pid, const std::string& name);

// Kills `pid` and waits (bounded) until it has ended.
void kill_and_wait(pid_t pid);
// True once `pid` no longer runs: gone, or a zombie whose other threads have all exited.
bool ended(pid_t pid);

// Watches a service's socket folder for the removal of its socket: an idle service removes it
// first thing on its way out, while it still holds the instance lock.
class SocketRemoval {
  public:
    explicit SocketRemoval(const std::filesystem::path& socket);
    // Waits until the socket has been removed; false only when a hung service never does.
    bool wait();

  private:
    std::string name_;
    base::Fd inotify_;
};

// A sure point past the idle time of a service that lost its last connection before the call: a
// second copy of `service`, with the same idle time and folders of its own, is started and left
// to end for idleness three times in a row. Each of its lives lasts at least the idle time after
// its connection ended, on the same machine under the same load, so a service that has not
// ended by the time this returns has been kept alive by something other than a connection.
void outlive_idle_services(const std::filesystem::path& service, int lives = 3);

// The host's side of ZUQCapabilities, scripted.
class ScriptedHost final : public ai::ZUQCapabilities {
  public:
    std::vector<std::string> tabs;
    std::optional<std::string> page;
    std::optional<std::string> logs;
    bool hold_tabs = false;  // keep listTabs: replies until release_tabs()

    void readPage(std::string tab, ai::OptionalStringReply reply) override;
    void listTabs(ai::TabsReply reply) override;
    void readLogs(std::string tab, ai::OptionalStringReply reply) override;

    std::vector<std::string> questions() const;
    // Waits until `count` listTabs: questions are being held.
    bool wait_held(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(20));
    void release_tabs();

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> questions_;
    std::vector<ai::TabsReply> held_;
};

struct Generation {
    std::optional<std::string> text;
    std::optional<std::string> error;
    std::optional<std::string> failure;  // the transport's error description, when no reply came
    bool answered = false;               // false when nothing came within the wait
};

// One client connection. `host` may be null: then the connection exports nothing.
class TestClient {
  public:
    TestClient(ServiceEnvironment& env, std::shared_ptr<ScriptedHost> host);
    ~TestClient();

    Generation generate(const std::string& prompt) { return generation(false, prompt); }
    Generation generateQwen(const std::string& prompt) { return generation(true, prompt); }
    // Starts a generation and returns at once; `done` runs on the connection's queue.
    void start(bool qwen, const std::string& prompt, std::function<void(Generation)> done);
    // A one-string selector ("partial", "modelStatus", ...); nothing when it failed.
    std::optional<std::string> one(const std::string& selector);

    pid_t service_pid() const { return connection_->process_identifier(); }

  private:
    Generation generation(bool qwen, const std::string& prompt);
    // Records the service's pid from a reply; the connection may be gone by then.
    static void remember(ServiceEnvironment& env, const std::weak_ptr<xpc::Connection>& weak);
    ServiceEnvironment& env_;
    std::shared_ptr<xpc::Connection> connection_;
};

}  // namespace zuq::test
