#pragma once

// The language-model runtime: loads a model folder into a container and streams chat answers from
// it. Which runtime a program uses is chosen by whoever makes it (see default_runtime.hpp); tests
// use a scripted one.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/model_runtime/error.hpp"
#include "platform/model_runtime/generate_parameters.hpp"
#include "platform/model_runtime/tokenizer.hpp"

namespace zuq::model_runtime {

// How a streamed answer ended when it did not fail.
enum class Finish {
    stopped,     // the model ended its answer
    tokenLimit,  // the answer reached GenerateParameters::maxTokens
};

// Receives each generated piece of text, to be appended to the pieces before it.
using PieceSink = std::function<void(std::string_view piece)>;

// One chat: instructions, sampling parameters, extra chat-template context, and the user message.
struct ChatRequest {
    std::string instructions;
    std::string message;
    GenerateParameters parameters;
    Value additionalContext = Value::object();
};

// A loaded model. One container serves any number of chat sessions, also at the same time.
class ModelContainer {
  public:
    virtual ~ModelContainer() = default;
    // Streams the answer to `chat` into `piece`, on the calling thread. Stops soon after `stop` is
    // requested: it then either fails with Error::Kind::cancelled or ends as if finished, so
    // callers test `stop` themselves.
    virtual std::expected<Finish, Error> respond(const ChatRequest& chat, std::stop_token stop,
                                                 const PieceSink& piece) = 0;
};

// A chat session on a container: what the caller fixes once, then one user message at a time.
class ChatSession {
  public:
    ChatSession(std::shared_ptr<ModelContainer> container, std::string instructions,
                GenerateParameters parameters, Value additionalContext)
        : container_(std::move(container)),
          instructions_(std::move(instructions)),
          parameters_(std::move(parameters)),
          additionalContext_(std::move(additionalContext)) {}

    std::expected<Finish, Error> streamResponse(std::string message, std::stop_token stop,
                                                const PieceSink& piece) const {
        return container_->respond(
            ChatRequest{instructions_, std::move(message), parameters_, additionalContext_},
            std::move(stop), piece);
    }

  private:
    std::shared_ptr<ModelContainer> container_;
    std::string instructions_;
    GenerateParameters parameters_;
    Value additionalContext_;
};

class Runtime {
  public:
    virtual ~Runtime() = default;
    // Loads the model in `folder`, building its tokenizer with `tokenizer`. Fails with a
    // description of what is missing or damaged. Safe to call from several threads at once.
    virtual std::expected<std::shared_ptr<ModelContainer>, Error> loadContainer(
        const std::filesystem::path& folder, const TokenizerLoader& tokenizer) = 0;
};

}  // namespace zuq::model_runtime
