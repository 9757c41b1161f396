#pragma once

// The code-signing team of an application folder. This platform has no code signatures, so the
// default implementation reports no team for every folder: an application with an expected team
// then does not match, as an unsigned application would not. Tests inject a fixed team.

#include <filesystem>
#include <optional>
#include <string>

namespace zuq::platform {

class CodeSigning {
  public:
    virtual ~CodeSigning() = default;
    // The team that signed the application at `bundle`, or none when it is unsigned, unreadable or
    // has no team. Thread-safe.
    virtual std::optional<std::string> teamIdentifier(
        const std::filesystem::path& bundle) const = 0;
};

// This platform's code signing: no application has a team.
const CodeSigning& systemCodeSigning();

// Reports the same team (or none) for every folder.
class FixedCodeSigning final : public CodeSigning {
  public:
    explicit FixedCodeSigning(std::optional<std::string> team) : team_(std::move(team)) {}
    std::optional<std::string> teamIdentifier(const std::filesystem::path&) const override {
        return team_;
    }

  private:
    std::optional<std::string> team_;
};

}  // namespace zuq::platform
