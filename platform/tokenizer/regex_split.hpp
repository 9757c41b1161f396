#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zuq::tokenizer {

// A pre-tokenizer split: cuts a text into the matches of a pattern and the stretches between
// them, each its own piece, in order. Patterns are PCRE2 with Unicode properties (\p{L},
// \p{N}, ...; \s and \w in their Unicode sense). Immutable; any number of threads may split at
// once.
class RegexSplit {
  public:
    // Compiles a regular expression, or with `literal` a plain string to cut at. The error is
    // PCRE2's description of what is wrong with the pattern.
    static std::expected<RegexSplit, std::string> compile(std::string_view pattern, bool literal);

    // Calls `emit` with each piece of `text`, none empty; together they are the whole text.
    // Bytes that are not valid UTF-8 never match and land in the stretches between matches.
    void split(std::string_view text, const std::function<void(std::string_view)>& emit) const;

  private:
    struct Code;
    explicit RegexSplit(std::shared_ptr<const Code> code) : code_(std::move(code)) {}

    std::shared_ptr<const Code> code_;
};

}  // namespace zuq::tokenizer
