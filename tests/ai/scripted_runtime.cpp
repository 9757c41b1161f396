/*
 * Stands in for the model runtime with replies written by the tests. Tests queue scripts;
 * loadContainer() hands out containers whose respond() calls come back here, take the next script
 * and stream its pieces. One mutex guards the shared state, and one condition variable carries
 * every wait, so each waiter rechecks its own condition. Tests first wait for a load or hold to be
 * reached and then call release().
 */
#include "tests/ai/scripted_runtime.hpp"

#include <thread>

namespace zuq::test {

using model_runtime::Error;
using model_runtime::Finish;

// Counts itself in alive_ for as long as it exists, which lets tests see when the engine drops the
// model. It keeps a plain reference, so the runtime must outlive it.
class ScriptedRuntime::Container final : public model_runtime::ModelContainer {
  public:
    explicit Container(ScriptedRuntime& runtime) : runtime_(runtime) {
        std::lock_guard hold(runtime_.mutex_);
        ++runtime_.alive_;
    }
    ~Container() override {
        std::lock_guard hold(runtime_.mutex_);
        --runtime_.alive_;
    }
    std::expected<Finish, Error> respond(const model_runtime::ChatRequest& chat,
                                         std::stop_token stop,
                                         const model_runtime::PieceSink& piece) override {
        return runtime_.respond(chat, std::move(stop), piece);
    }

  private:
    ScriptedRuntime& runtime_;
};

Script pieces(std::vector<std::string> texts) {
    Script script;
    for (auto& text : texts) {
        script.pieces.push_back(ScriptedPiece{std::move(text)});
    }
    return script;
}

void ScriptedRuntime::add(Script script) {
    std::lock_guard hold(mutex_);
    scripts_.push_back(std::move(script));
}

void ScriptedRuntime::holdLoads(bool hold) {
    std::lock_guard lock(mutex_);
    holdLoads_ = hold;
}

void ScriptedRuntime::failLoads(std::optional<std::string> failure) {
    std::lock_guard hold(mutex_);
    loadFailure_ = std::move(failure);
}

void ScriptedRuntime::release() {
    {
        std::lock_guard hold(mutex_);
        holdLoads_ = false;
        // A counter, not a flag: each waiter compares it with the value it saw on arrival. Going
        // from 0 to 1 frees those that saw 0, while a later hold sees 1 and blocks again.
        ++releases_;
    }
    changed_.notify_all();
}

bool ScriptedRuntime::waitLoadsStarted(int count) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return loads_ >= count; });
}

bool ScriptedRuntime::waitHeld(int count) {
    std::unique_lock hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(30), [&] { return held_ >= count; });
}

int ScriptedRuntime::loads() const {
    std::lock_guard hold(mutex_);
    return loads_;
}

int ScriptedRuntime::alive() const {
    std::lock_guard hold(mutex_);
    return alive_;
}

std::vector<model_runtime::ChatRequest> ScriptedRuntime::chats() const {
    std::lock_guard hold(mutex_);
    return chats_;
}

std::vector<std::filesystem::path> ScriptedRuntime::folders() const {
    std::lock_guard hold(mutex_);
    return folders_;
}

bool ScriptedRuntime::hold(std::stop_token stop, bool honourStop) {
    std::unique_lock hold(mutex_);
    ++held_;
    changed_.notify_all();
    // Read under the same lock that raised held_, so a release() made after waitHeld() returns
    // cannot be missed.
    const unsigned seen = releases_;
    const auto released = [&] { return releases_ != seen; };
    if (honourStop) {
        // False means stopped without a release.
        return changed_.wait(hold, stop, released);
    }
    changed_.wait(hold, released);
    return true;
}

bool ScriptedRuntime::sleep(std::stop_token stop, bool honourStop,
                            std::chrono::milliseconds delay) {
    std::unique_lock hold(mutex_);
    const auto until = std::chrono::steady_clock::now() + delay;
    if (honourStop) {
        // The predicate stays false so that notifications meant for other waiters do not cut the
        // delay short.
        changed_.wait_until(hold, stop, until, [] { return false; });
        return !stop.stop_requested();
    }
    changed_.wait_until(hold, until, [] { return false; });
    return true;
}

std::expected<std::shared_ptr<model_runtime::ModelContainer>, Error> ScriptedRuntime::loadContainer(
    const std::filesystem::path& folder, const model_runtime::TokenizerLoader&) {
    std::optional<std::string> failure;
    {
        std::unique_lock hold(mutex_);
        ++loads_;
        folders_.push_back(folder);
        changed_.notify_all();
        const unsigned seen = releases_;
        changed_.wait(hold, [&] { return !holdLoads_ || releases_ != seen; });
        // Read after the hold, so failLoads() still affects a load that is waiting.
        failure = loadFailure_;
    }
    if (failure) {
        return std::unexpected(Error{Error::Kind::badModel, *failure});
    }
    // Must run without the lock: the container's constructor takes the same non-recursive mutex.
    return std::make_shared<Container>(*this);
}

std::expected<Finish, Error> ScriptedRuntime::respond(const model_runtime::ChatRequest& chat,
                                                      std::stop_token stop,
                                                      const model_runtime::PieceSink& piece) {
    Script script;
    {
        std::lock_guard hold(mutex_);
        chats_.push_back(chat);
        if (!scripts_.empty()) {
            last_ = std::move(scripts_.front());
            scripts_.pop_front();
        }
        // With an empty queue the previous script is repeated. The copy lets the pieces stream
        // without the lock.
        script = last_;
    }
    const bool honour = script.onCancel != Script::OnCancel::ignore;
    const auto cancelled = [&]() -> std::expected<Finish, Error> {
        if (script.onCancel == Script::OnCancel::endQuietly) {
            return Finish::stopped;
        }
        return std::unexpected(Error{Error::Kind::cancelled, "cancelled"});
    };
    const std::size_t limit =
        chat.parameters.maxTokens ? static_cast<std::size_t>(*chat.parameters.maxTokens) : ~0u;
    for (std::size_t i = 0; i < script.pieces.size(); ++i) {
        // For a limit of 1600, pieces 0 to 1599 go out. A script of exactly 1600 pieces leaves the
        // loop first and finishes as stopped.
        if (i == limit) {
            return Finish::tokenLimit;
        }
        if (script.holdBefore == i && !hold(stop, honour)) {
            return cancelled();
        }
        if (script.pieces[i].delay.count() > 0 && !sleep(stop, honour, script.pieces[i].delay)) {
            return cancelled();
        }
        // Checked before failBefore, so a cancelled response reports the cancellation and not the
        // scripted failure.
        if (honour && stop.stop_requested()) {
            return cancelled();
        }
        if (script.failBefore == i) {
            return std::unexpected(Error{Error::Kind::generation, script.failure});
        }
        piece(script.pieces[i].text);
    }
    // The loop does not reach this index; it means failing after the last piece, or at once for an
    // empty script.
    if (script.failBefore == script.pieces.size()) {
        return std::unexpected(Error{Error::Kind::generation, script.failure});
    }
    if (honour && stop.stop_requested()) {
        return cancelled();
    }
    return Finish::stopped;
}

}  // namespace zuq::test
