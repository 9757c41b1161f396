#include "ai/service/ZUQAIService.hpp"

#include <pthread.h>

#include <atomic>
#include <future>
#include <new>
#include <thread>

#include "ai/service/apple_stream.hpp"
#include "ai/service/prompts.hpp"
#include "ai/service/qwen_downloader.hpp"
#include "ai/service/qwen_engine.hpp"
#include "platform/system_model/system_model.hpp"
#include "platform/xpc/background_work.hpp"

namespace zuq::ai {

namespace {

// The answer to a generation whose task could not run or ended without answering.
std::string notServed(const std::string& why) {
    return "service-busy: " + why;
}

std::string describe(const std::exception& e) {
    return dynamic_cast<const std::bad_alloc*>(&e) != nullptr ? "out of memory" : e.what();
}

// Runs `task` on a thread of its own, so that a request that waits on the host or the model never
// holds up its connection's queue. The thread is detached on purpose: it ends when the task has
// replied, and the BackgroundWork token keeps the process from ending as idle until then. The
// request is answered exactly once also when no thread can be started or the task throws (a
// reply's later sends are dropped).
void startTask(const GenerationReply& reply, std::function<void(const GenerationReply&)> task) {
    try {
        std::thread([task = std::move(task), reply,
                     work = std::make_shared<xpc::BackgroundWork>()] {
            pthread_setname_np(pthread_self(), "ai-request");
            try {
                task(reply);
            } catch (const std::exception& e) {
                reply(std::nullopt, notServed(describe(e)));
            } catch (...) {
                reply(std::nullopt, notServed("the request failed"));
            }
        }).detach();
    } catch (const std::exception& e) {
        reply(std::nullopt, notServed("no thread for the request: " + describe(e)));
    }
}

// `reply`, holding a BackgroundWork token until it is destroyed: the engine replies from a thread
// of its own, and the process must not end as idle before that.
QwenEngine::Reply keepingAlive(GenerationReply reply) {
    return [reply = std::move(reply), work = std::make_shared<xpc::BackgroundWork>()](
               std::optional<std::string> text, std::optional<std::string> error) {
        reply(std::move(text), std::move(error));
    };
}

// Settles a host question once: by the host's reply or, when the connection fails first, empty.
template <typename T>
struct Answer {
    std::promise<T> promise;
    std::atomic<bool> settled{false};
    void settle(T value) {
        if (!settled.exchange(true)) {
            promise.set_value(std::move(value));
        }
    }
};

}  // namespace

ZUQAIService::ZUQAIService(std::optional<ZUQCapabilitiesProxy> capabilities)
    : capabilities(std::move(capabilities)) {}

std::vector<std::string> ZUQAIService::listTabs() {
    if (!capabilities) {
        return {};
    }
    auto answer = std::make_shared<Answer<std::vector<std::string>>>();
    auto future = answer->promise.get_future();
    ZUQCapabilitiesProxy host(capabilities->remote().remote_object_proxy_with_error_handler(
        [answer](const xpc::Error&) { answer->settle({}); }));
    host.listTabs([answer](std::vector<std::string> tabs) { answer->settle(std::move(tabs)); });
    return future.get();
}

std::optional<std::string> ZUQAIService::ask(const char* what, const std::string& tab) {
    auto answer = std::make_shared<Answer<std::optional<std::string>>>();
    auto future = answer->promise.get_future();
    ZUQCapabilitiesProxy host(capabilities->remote().remote_object_proxy_with_error_handler(
        [answer](const xpc::Error&) { answer->settle(std::nullopt); }));
    auto reply = [answer](std::optional<std::string> text) { answer->settle(std::move(text)); };
    if (std::string_view(what) == "page") {
        host.readPage(tab, reply);
    } else {
        host.readLogs(tab, reply);
    }
    return future.get();
}

std::string ZUQAIService::readPage(const std::string& tab) {
    return capabilities ? ask("page", tab).value_or("") : "";
}

std::string ZUQAIService::readLogs(const std::string& tab) {
    return capabilities ? ask("logs", tab).value_or("") : "";
}

std::string ZUQAIService::material(const std::string& request) {
    const std::vector<std::string> tabs = listTabs();
    const std::string tab = tabs.empty() ? "" : tabs.front();
    std::string page;
    std::string logs;
    if (!tab.empty()) {
        page = readPage(tab);
        logs = readLogs(tab);
    }
    return materialText(page, logs, request);
}

void ZUQAIService::generate(std::string prompt, GenerationReply reply) {
    startTask(reply, [self = shared_from_this(),
                      prompt = std::move(prompt)](const GenerationReply& reply) {
        if (!system_model::available()) {
            reply(std::nullopt, "model-unavailable");
            return;
        }
        const std::string text = self->material(prompt);
        AppleStream& stream = AppleStream::shared();
        stream.begin();
        system_model::LanguageModelSession session{std::string(systemPrompt)};
        auto streamed = session.streamResponse(
            text, [&stream](const std::string& snapshot) { stream.set(snapshot); });
        if (streamed) {
            reply(stream.text(), std::nullopt);
        } else {
            reply(std::nullopt, streamed.error());
        }
    });
}

void ZUQAIService::generateQwen(std::string prompt, GenerationReply reply) {
    startTask(reply, [self = shared_from_this(),
                      prompt = std::move(prompt)](const GenerationReply& reply) {
        const std::string text = self->material(prompt);
        AppleStream::shared().end();
        QwenEngine::shared().generate(std::string(systemPrompt), text, keepingAlive(reply));
    });
}

void ZUQAIService::partial(StringReply reply) {
    AppleStream& stream = AppleStream::shared();
    reply(stream.active() ? stream.text() : QwenEngine::shared().partial());
}

// The state the selector's own call left behind: the snapshot first, then the free bytes.
std::string ZUQAIService::statusReply() {
    const QwenState state = QwenDownloader::shared().snapshot();
    const std::int64_t free = QwenDownloader::freeBytes();
    return state.wire(free);
}

void ZUQAIService::modelStatus(StringReply reply) {
    reply(statusReply());
}
void ZUQAIService::modelFetch(StringReply reply) {
    QwenDownloader::shared().start();
    reply(statusReply());
}
void ZUQAIService::modelStop(StringReply reply) {
    QwenDownloader::shared().stop();
    reply(statusReply());
}
void ZUQAIService::modelErase(StringReply reply) {
    QwenEngine::shared().unload();
    QwenDownloader::shared().erase();
    reply(statusReply());
}

}  // namespace zuq::ai
