#pragma once

// A language-model runtime for tests. Loading counts its calls and can be held or made to fail;
// each response follows the next script: pieces streamed in order after their delays, a failure at
// a chosen piece, a hold before a chosen piece until the test releases it, and a reaction to
// cancellation (fail with the cancellation error, end quietly, or not notice it at all).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/model_runtime/runtime.hpp"

namespace zuq::test {

struct ScriptedPiece {
    std::string text;
    std::chrono::milliseconds delay{0};  // waited before the piece
};

struct Script {
    enum class OnCancel { fail, endQuietly, ignore };

    std::vector<ScriptedPiece> pieces;
    std::optional<std::size_t> failBefore;  // fail with `failure` before this piece
    std::string failure = "scripted failure";
    std::optional<std::size_t> holdBefore;  // wait for release() before this piece
    OnCancel onCancel = OnCancel::fail;
};

// Pieces without delays, from texts.
Script pieces(std::vector<std::string> texts);

// Must outlive the containers it makes.
class ScriptedRuntime final : public model_runtime::Runtime {
  public:
    // Each response takes the next script; the last one is used again when none is left.
    void add(Script script);
    // Loads wait until release() while held; they fail with `failure` when it is set.
    void holdLoads(bool hold);
    void failLoads(std::optional<std::string> failure);

    // Lets every waiting load and held response go on.
    void release();
    // Waits until `count` loads have started, or a response is held (`count` times in all).
    bool waitLoadsStarted(int count);
    bool waitHeld(int count);

    int loads() const;  // loads started
    int alive() const;  // containers not yet destroyed
    std::vector<model_runtime::ChatRequest> chats() const;
    std::vector<std::filesystem::path> folders() const;

    std::expected<std::shared_ptr<model_runtime::ModelContainer>, model_runtime::Error>
    loadContainer(const std::filesystem::path& folder,
                  const model_runtime::TokenizerLoader& tokenizer) override;

  private:
    class Container;
    std::expected<model_runtime::Finish, model_runtime::Error> respond(
        const model_runtime::ChatRequest& chat, std::stop_token stop,
        const model_runtime::PieceSink& piece);
    // Counts a held response and waits for release(); false when `stop` ended the wait.
    bool hold(std::stop_token stop, bool honourStop);
    // Waits `delay`; false when `stop` ended the wait.
    bool sleep(std::stop_token stop, bool honourStop, std::chrono::milliseconds delay);

    mutable std::mutex mutex_;
    std::condition_variable_any changed_;
    std::deque<Script> scripts_;
    Script last_;
    bool holdLoads_ = false;
    std::optional<std::string> loadFailure_;
    int loads_ = 0;
    int alive_ = 0;
    int held_ = 0;
    unsigned releases_ = 0;  // counts release() calls; a wait ends when it changes
    std::vector<model_runtime::ChatRequest> chats_;
    std::vector<std::filesystem::path> folders_;
};

}  // namespace zuq::test
