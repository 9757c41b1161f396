#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zuq::ai {

// The completion of one request, shared by the request's reply and its connection-error handler:
// only the first `fire` reaches the completion. The completion is taken out under the lock and
// called after it is released, so the host's function never runs under a lock of this library.
class Once {
  public:
    using Completion =
        std::function<void(std::optional<std::string> text, std::optional<std::string> error)>;

    explicit Once(Completion fn) : fn_(std::move(fn)) {}
    Once(const Once&) = delete;
    Once& operator=(const Once&) = delete;

    void fire(std::optional<std::string> text, std::optional<std::string> error) {
        std::optional<Completion> fn;
        {
            std::lock_guard guard(lock_);
            fn.swap(fn_);
        }
        if (fn && *fn) {
            (*fn)(std::move(text), std::move(error));
        }
    }

  private:
    std::mutex lock_;
    std::optional<Completion> fn_;  // empty once fired
};

}  // namespace zuq::ai
