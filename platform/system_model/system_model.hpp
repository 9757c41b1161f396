#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace zuq::system_model {

// The operating system's general on-device language model. Which implementation is linked decides
// what it is: this platform has none, so the default answers "unavailable".

// True when the model can be used now; the reason it cannot is not told.
bool available();

// One conversation with the model: fresh, with the given instructions and no tools. Generation
// options are the model's defaults.
class LanguageModelSession {
  public:
    explicit LanguageModelSession(std::string instructions)
        : instructions_(std::move(instructions)) {}

    // Streams the response to `prompt`. Each snapshot holds the whole text generated so far and
    // supersedes the one before. Ends normally, or with the error's description.
    std::expected<void, std::string> streamResponse(
        std::string_view prompt, const std::function<void(const std::string& snapshot)>& snapshot);

    const std::string& instructions() const { return instructions_; }

  private:
    std::string instructions_;
};

}  // namespace zuq::system_model
