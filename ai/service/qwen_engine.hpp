#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "platform/model_runtime/runtime.hpp"
#include "platform/model_runtime/tokenizer.hpp"

namespace zuq::ai {

// Answers local-model requests with the downloaded model. It keeps the loaded model between
// requests, runs one generation at a time (a new request cancels the one in progress), keeps the
// text generated so far for `partial`, and drops the loaded model `idleTime` after the last
// generation ended. Every operation is safe from any thread.
//
// Generations and idle countdowns run on threads of their own ("qwen-generate", "qwen-idle"); the
// destructor cancels them and waits until they have ended.
class QwenEngine {
  public:
    // Where the engine reads time; the idle countdown sleeps on it.
    class Clock {
      public:
        using time_point = std::chrono::steady_clock::time_point;
        virtual ~Clock() = default;
        virtual time_point now() const = 0;
        // Returns at `deadline`, or as soon as `stop` is requested.
        virtual void sleepUntil(time_point deadline, std::stop_token stop) = 0;
    };
    static std::shared_ptr<Clock> steadyClock();

    // (answer, none) or (none, error); called exactly once per `generate`.
    using Reply =
        std::function<void(std::optional<std::string> answer, std::optional<std::string> error)>;

    static constexpr std::chrono::seconds idleTime{300};

    // `ready` says whether the model is installed; `directory` is its folder, loaded by `runtime`
    // with `tokenizer`.
    QwenEngine(std::shared_ptr<model_runtime::Runtime> runtime,
               std::shared_ptr<const model_runtime::TokenizerLoader> tokenizer,
               std::function<bool()> ready, std::filesystem::path directory,
               std::shared_ptr<Clock> clock);
    ~QwenEngine();
    QwenEngine(const QwenEngine&) = delete;
    QwenEngine& operator=(const QwenEngine&) = delete;

    // The process's engine: this platform's runtime on the installed model's folder.
    static QwenEngine& shared();

    // Replies "qwen-not-installed" at once, changing nothing, unless the model is ready. Otherwise
    // cancels the generation in progress and the idle countdown, clears the partial text, and
    // starts a generation that replies later: the answer trimmed of surrounding white space, or
    // "qwen-empty", "qwen-cancelled", "qwen-failed: " and the error's description.
    void generate(std::string instructions, std::string material, Reply reply);
    // The latest generation's text so far, untrimmed.
    std::string partial() const;
    // Cancels the generation and the idle countdown and drops the loaded model.
    void unload();

    // The sampling parameters of every generation.
    static model_runtime::GenerateParameters parameters();

  private:
    // A cancellable piece of background work. `cancelled` is the decision, made under `lock_`
    // together with whatever goes with it; `stop` carries it to the runtime and to sleeps, and is
    // requested after the lock is released, because requesting it runs others' callbacks.
    struct Task {
        bool cancelled = false;  // guarded by lock_
        std::stop_source stop;
    };
    struct Job;

    // Under lock_: marks `task` (when there is one) cancelled and returns it for `stop()`.
    static std::shared_ptr<Task> cancel(const std::shared_ptr<Task>& task);
    static void stop(const std::shared_ptr<Task>& task);

    void run(Job& job);
    std::expected<std::shared_ptr<model_runtime::ModelContainer>, model_runtime::Error> loaded();
    void scheduleUnload();
    // Starts a named thread running `body`; the system's description when none could be started.
    std::expected<void, std::string> spawn(const char* name, std::function<void()> body);

    const std::shared_ptr<model_runtime::Runtime> runtime_;
    const std::shared_ptr<const model_runtime::TokenizerLoader> tokenizer_;
    const std::function<bool()> ready_;
    const std::filesystem::path directory_;
    const std::shared_ptr<Clock> clock_;

    mutable std::mutex lock_;  // guards the fields below; held only to read or write them
    std::shared_ptr<model_runtime::ModelContainer> container_;  // the loaded model, cached
    std::shared_ptr<Task> running_;                             // the latest generation
    std::string text_;            // the latest generation's text, as streamed
    std::shared_ptr<Task> idle_;  // the pending idle countdown
    bool closing_ = false;        // set by the destructor: schedule nothing more

    std::mutex threadsLock_;  // guards threads_
    std::condition_variable threadsEnded_;
    std::size_t threads_ = 0;  // threads started and not yet ended
};

}  // namespace zuq::ai
