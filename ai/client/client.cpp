/*
 * Keeps the process's one connection to the service and sends requests over it. `connect` fills
 * `shared`; `generate` and `model` read it through `proxyFor`, and `disconnect` empties it. A
 * request wraps the host's callback in a `Once` held by both the reply and the connection-error
 * handler, so whichever comes first reaches the host and the other is dropped. Without a
 * connection, or without the expected interface, the answer is given on the calling thread.
 */
#include "ai/client/client.hpp"

#include <optional>
#include <string>

#include "ai/client/once.hpp"
#include "base/utf8.hpp"
#include "platform/xpc/launch.hpp"

namespace zuq::ai {

std::unique_ptr<Client> shared;

namespace {

// A proxy of the current client that hands a failed connection to `failed`; nothing when the
// service does not offer ZUQAI.
std::optional<ZUQAIProxy> proxyFor(xpc::ErrorHandler failed) {
    // Dereferences `shared` without a test, so callers check it first.
    xpc::RemoteProxy proxy =
        shared->connection->remote_object_proxy_with_error_handler(std::move(failed));
    if (!proxy.conforms_to(ZUQAIInterface())) {
        return std::nullopt;
    }
    return ZUQAIProxy(std::move(proxy));
}

}  // namespace

bool connect(void* ctx, zuq_ai_text_question page, zuq_ai_tabs_question tabs,
             zuq_ai_text_question logs) {
    if (page == nullptr || tabs == nullptr || logs == nullptr) {
        return false;
    }
    // Built in a local, so an exception on the way leaves the current client in place.
    auto client = std::make_unique<Client>();
    client->capabilities = std::make_shared<HostCapabilities>(ctx, page, tabs, logs);
    client->connection = std::make_unique<xpc::Connection>(ZUQAIServiceInfo::xpcServiceName,
                                                           xpc::locate_service("ZUQAIService"));
    client->connection->set_remote_object_interface(ZUQAIInterface());
    client->connection->set_exported_interface(ZUQCapabilitiesInterface());
    // The wrapper holds its own share of the capabilities, so releasing the `Client` does not
    // destroy them while the wrapper lives.
    client->connection->set_exported_object(
        exported(std::shared_ptr<ZUQCapabilities>(client->capabilities)));
    client->connection->resume();
    // Releasing the previous client invalidates its connection without waiting for it: its pending
    // requests complete through their error handlers on that connection's queue.
    shared = std::move(client);
    return true;
}

void generate(bool qwen, const char* prompt, zuq_ai_generation_done done, void* ctx) {
    if (prompt == nullptr || done == nullptr) {
        return;
    }
    if (!shared) {
        done(ctx, nullptr, "not-connected");
        return;
    }
    std::string text = base::utf8::repaired(prompt);
    auto once = std::make_shared<Once>(
        [done, ctx](std::optional<std::string> answer, std::optional<std::string> error) {
            if (answer) {
                // The pointers handed out point into this lambda's parameters and die when it
                // returns.
                done(ctx, answer->c_str(), nullptr);
            } else {
                // A reply with neither text nor error becomes "empty".
                done(ctx, nullptr, error ? error->c_str() : "empty");
            }
        });
    auto ai = proxyFor(
        [once](const xpc::Error& error) { once->fire(std::nullopt, "xpc: " + error.description); });
    if (!ai) {
        // Goes through `once`, not `done`, because the proxy's error handler shares it and may
        // already have fired.
        once->fire(std::nullopt, "xpc-unavailable");
        return;
    }
    auto reply = [once](std::optional<std::string> answer, std::optional<std::string> error) {
        once->fire(std::move(answer), std::move(error));
    };
    if (qwen) {
        ai->generateQwen(std::move(text), std::move(reply));
    } else {
        ai->generate(std::move(text), std::move(reply));
    }
}

// Runs like `generate`, but a failure reaches the host as "", the same as an empty partial answer.
void model(std::int32_t op, zuq_ai_model_done done, void* ctx) {
    if (done == nullptr) {
        return;
    }
    if (!shared) {
        done(ctx, "");
        return;
    }
    auto once = std::make_shared<Once>(
        [done, ctx](std::optional<std::string> text, std::optional<std::string>) {
            done(ctx, text ? text->c_str() : "");
        });
    auto ai = proxyFor([once](const xpc::Error&) { once->fire(std::nullopt, std::nullopt); });
    if (!ai) {
        once->fire(std::nullopt, std::nullopt);
        return;
    }
    auto reply = [once](std::string text) { once->fire(std::move(text), std::nullopt); };
    switch (op) {
        case 1:
            ai->modelFetch(std::move(reply));
            break;
        case 2:
            ai->modelStop(std::move(reply));
            break;
        case 3:
            ai->modelErase(std::move(reply));
            break;
        case 4:
            ai->partial(std::move(reply));
            break;
        // Any other number, such as 0 or 9, asks for the status and so starts, stops or erases
        // nothing.
        default:
            ai->modelStatus(std::move(reply));
            break;
    }
}

// With no client this does nothing, so it may be repeated.
void disconnect() {
    // Never waits: the connection's threads may be inside a host function that waits for this
    // very thread. They finish on their own and release the connection.
    shared.reset();
}

}  // namespace zuq::ai
