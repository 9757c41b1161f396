#include "ai/service/qwen_engine.hpp"

#include <pthread.h>

#include <condition_variable>
#include <string_view>
#include <system_error>
#include <thread>

#include "ai/service/qwen_downloader.hpp"
#include "ai/service/qwen_manifest.hpp"
#include "ai/service/tokenizer_bridge.hpp"
#include "base/utf8.hpp"
#include "platform/model_runtime/default_runtime.hpp"

namespace zuq::ai {

namespace {

using model_runtime::Error;

class SteadyClock final : public QwenEngine::Clock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    void sleepUntil(time_point deadline, std::stop_token stop) override {
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock hold(mutex);
        woken.wait_until(hold, stop, deadline, [] { return false; });
    }
};

}  // namespace

// One generation's inputs, shared between the thread that runs it and `generate`, which replies
// itself when no thread could be started.
struct QwenEngine::Job {
    std::shared_ptr<Task> task;
    std::string instructions;
    std::string material;
    Reply reply;
    bool replied = false;  // touched by the generation's thread only, once it has started
};

std::shared_ptr<QwenEngine::Clock> QwenEngine::steadyClock() {
    return std::make_shared<SteadyClock>();
}

QwenEngine::QwenEngine(std::shared_ptr<model_runtime::Runtime> runtime,
                       std::shared_ptr<const model_runtime::TokenizerLoader> tokenizer,
                       std::function<bool()> ready, std::filesystem::path directory,
                       std::shared_ptr<Clock> clock)
    : runtime_(std::move(runtime)),
      tokenizer_(std::move(tokenizer)),
      ready_(std::move(ready)),
      directory_(std::move(directory)),
      clock_(std::move(clock)) {}

QwenEngine::~QwenEngine() {
    std::shared_ptr<Task> running;
    std::shared_ptr<Task> idle;
    {
        std::lock_guard hold(lock_);
        closing_ = true;
        running = cancel(running_);
        idle = cancel(idle_);
    }
    stop(running);
    stop(idle);
    std::unique_lock hold(threadsLock_);
    threadsEnded_.wait(hold, [this] { return threads_ == 0; });
}

QwenEngine& QwenEngine::shared() {
    // Never destroyed: a generation may still run when the process ends.
    static QwenEngine* const instance = new QwenEngine(
        model_runtime::defaultRuntime(), std::make_shared<TokenizerLoaderBridge>(),
        [] { return QwenDownloader::shared().snapshot() == QwenState::ready(); },
        QwenManifest::directory(), steadyClock());
    return *instance;
}

model_runtime::GenerateParameters QwenEngine::parameters() {
    model_runtime::GenerateParameters p;
    p.maxTokens = 1600;
    p.temperature = 0.6f;
    p.topP = 1.0f;
    p.topK = 0;
    p.minP = 0.0f;
    p.repetitionPenalty = std::nullopt;
    p.repetitionContextSize = 20;
    p.presencePenalty = std::nullopt;
    p.presenceContextSize = 20;
    p.frequencyPenalty = std::nullopt;
    p.frequencyContextSize = 20;
    p.maxKVSize = std::nullopt;
    p.kvBits = std::nullopt;
    p.kvScheme = std::nullopt;
    p.kvGroupSize = 64;
    p.quantizedKVStart = 0;
    p.seed = std::nullopt;
    return p;
}

std::shared_ptr<QwenEngine::Task> QwenEngine::cancel(const std::shared_ptr<Task>& task) {
    if (task) {
        task->cancelled = true;
    }
    return task;
}

void QwenEngine::stop(const std::shared_ptr<Task>& task) {
    if (task) {
        task->stop.request_stop();
    }
}

std::expected<void, std::string> QwenEngine::spawn(const char* name, std::function<void()> body) {
    {
        std::lock_guard hold(threadsLock_);
        ++threads_;
    }
    try {
        // Detached on purpose: the thread ends when its body returns, and the destructor waits for
        // `threads_` to reach zero, so it never outlives the engine.
        std::thread([this, name, body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), name);
            try {
                body();
            } catch (...) {
                // The bodies answer their own failures; nothing is left to tell.
            }
            body = nullptr;
            std::lock_guard hold(threadsLock_);
            --threads_;
            // Notified under the lock: once the count is zero the engine may be gone.
            threadsEnded_.notify_all();
        }).detach();
        return {};
    } catch (const std::exception& e) {
        std::lock_guard hold(threadsLock_);
        --threads_;
        threadsEnded_.notify_all();
        const auto* system = dynamic_cast<const std::system_error*>(&e);
        return std::unexpected(system != nullptr ? system->code().message() : e.what());
    }
}

void QwenEngine::generate(std::string instructions, std::string material, Reply reply) {
    if (!ready_()) {
        reply(std::nullopt, "qwen-not-installed");
        return;
    }
    auto job = std::make_shared<Job>(Job{std::make_shared<Task>(), std::move(instructions),
                                         std::move(material), std::move(reply)});
    std::shared_ptr<Task> running;
    std::shared_ptr<Task> idle;
    {
        // Cancel, clear and store in one step, so that two requests arriving together never both
        // run and append.
        std::lock_guard hold(lock_);
        running = cancel(running_);
        idle = cancel(idle_);
        text_.clear();
        running_ = job->task;
    }
    stop(running);
    stop(idle);
    const auto body = [this, job] {
        try {
            run(*job);
        } catch (const std::exception& e) {
            // Out of memory or threads half-way: the request still gets its one reply.
            if (!job->replied) {
                job->replied = true;
                job->reply(std::nullopt, std::string("qwen-failed: ") + e.what());
            }
        }
    };
    if (auto started = spawn("qwen-generate", body); !started) {
        job->reply(std::nullopt, "qwen-failed: " + started.error());
    }
}

void QwenEngine::run(Job& job) {
    const std::stop_token stop = job.task->stop.get_token();
    std::optional<std::string> answer;
    std::optional<std::string> error;
    auto container = loaded();
    std::expected<model_runtime::Finish, Error> streamed =
        std::unexpected(Error{Error::Kind::cancelled, "cancelled"});
    if (!container) {
        streamed = std::unexpected(container.error());
    } else if (!stop.stop_requested()) {
        const model_runtime::ChatSession session(*container, job.instructions, parameters(),
                                                 model_runtime::Value{{"enable_thinking", false}});
        streamed = session.streamResponse(job.material, stop, [&](std::string_view piece) {
            // The cancellation test and the append are one step: a newer request that has cleared
            // the text never sees a piece of this one after it.
            std::lock_guard hold(lock_);
            if (!job.task->cancelled) {
                text_.append(piece);
            }
        });
    }
    bool cancelled = false;
    {
        std::lock_guard hold(lock_);
        // A cancelled generation answers "qwen-cancelled" also when its stream ended quietly.
        cancelled = job.task->cancelled;
        if (!cancelled && streamed) {
            answer = std::string(base::utf8::trim_white_space(text_));
        }
    }
    if (cancelled || (!streamed && streamed.error().kind == Error::Kind::cancelled)) {
        answer.reset();
        error = "qwen-cancelled";
    } else if (!streamed) {
        error = "qwen-failed: " + streamed.error().description;
    } else if (answer->empty()) {
        answer.reset();
        error = "qwen-empty";
    }
    job.replied = true;
    job.reply(std::move(answer), std::move(error));
    scheduleUnload();
}

std::expected<std::shared_ptr<model_runtime::ModelContainer>, Error> QwenEngine::loaded() {
    {
        std::lock_guard hold(lock_);
        if (container_) {
            return container_;
        }
    }
    // Not serialised: a request that starts while another is still loading loads its own copy,
    // and the one stored last stays cached. A load that ends after its request was cancelled still
    // fills the cache.
    auto container = runtime_->loadContainer(directory_, *tokenizer_);
    if (!container) {
        return std::unexpected(container.error());
    }
    std::shared_ptr<model_runtime::ModelContainer> replaced;
    std::lock_guard hold(lock_);
    replaced = std::exchange(container_, *container);
    return *container;
}

void QwenEngine::scheduleUnload() {
    auto idle = std::make_shared<Task>();
    const Clock::time_point deadline = clock_->now() + idleTime;
    std::shared_ptr<Task> earlier;
    {
        std::lock_guard hold(lock_);
        if (closing_) {
            return;
        }
        // The countdown runs from the end of the latest generation: an earlier countdown (of a
        // generation that a newer one cancelled) must not drop the model sooner.
        earlier = cancel(idle_);
        idle_ = idle;
    }
    stop(earlier);
    const auto started = spawn("qwen-idle", [this, idle, deadline] {
        clock_->sleepUntil(deadline, idle->stop.get_token());
        std::shared_ptr<model_runtime::ModelContainer> dropped;
        std::lock_guard hold(lock_);
        if (!idle->cancelled) {
            dropped = std::move(container_);
        }
    });
    if (!started) {
        // Without a countdown the model would stay loaded for good: drop it now instead.
        std::shared_ptr<model_runtime::ModelContainer> dropped;
        std::lock_guard hold(lock_);
        dropped = std::move(container_);
    }
}

std::string QwenEngine::partial() const {
    std::lock_guard hold(lock_);
    return text_;
}

void QwenEngine::unload() {
    std::shared_ptr<model_runtime::ModelContainer> dropped;
    std::shared_ptr<Task> running;
    std::shared_ptr<Task> idle;
    {
        std::lock_guard hold(lock_);
        running = cancel(running_);
        idle = cancel(idle_);
        dropped = std::move(container_);
    }
    stop(running);
    stop(idle);
}

}  // namespace zuq::ai
