#include "platform/tokenizer/regex_split.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/utf8.hpp"

namespace zuq::tokenizer {

// Owns a compiled pattern. Matching only reads it, so threads may share one.
struct RegexSplit::Code {
    explicit Code(pcre2_code* compiled) : code(compiled) {}
    ~Code() { pcre2_code_free(code); }
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;

    pcre2_code* const code;
};

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

}  // namespace

std::expected<RegexSplit, std::string> RegexSplit::compile(std::string_view pattern, bool literal) {
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (literal) {
        options |= PCRE2_LITERAL;
    }
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     options, &error, &offset, nullptr);
    if (code == nullptr) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        return std::unexpected(reinterpret_cast<const char*>(message) + std::string(" at offset ") +
                               std::to_string(offset));
    }
    // The JIT is only faster; without it (no JIT on this machine) the interpreter does the work.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    return RegexSplit(std::make_shared<const Code>(code));
}

void RegexSplit::split(std::string_view text,
                       const std::function<void(std::string_view)>& emit) const {
    const std::unique_ptr<pcre2_match_data, MatchDataFree> data(
        pcre2_match_data_create_from_pattern(code_->code, nullptr));
    const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    std::size_t emitted = 0;  // end of the last piece given out
    std::size_t from = 0;     // where the next search starts
    while (data && from <= text.size()) {
        int rc = pcre2_match(code_->code, subject, text.size(), from, 0, data.get(), nullptr);
        if (rc < PCRE2_ERROR_NOMATCH) {
            // The JIT ran out of its stack or a limit was hit: try once more with the
            // interpreter, whose memory lives on the heap.
            rc = pcre2_match(code_->code, subject, text.size(), from, PCRE2_NO_JIT, data.get(),
                             nullptr);
        }
        if (rc < 0) {
            // No further match, or the pattern cannot be matched here at all: the rest of the
            // text is one stretch.
            break;
        }
        const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
        const std::size_t start = ovector[0];
        const std::size_t end = ovector[1];
        if (start == end) {
            if (start >= text.size()) {
                break;
            }
            from = start + base::utf8::decode(text.substr(start)).length;
            continue;
        }
        if (start > emitted) {
            emit(text.substr(emitted, start - emitted));
        }
        emit(text.substr(start, end - start));
        emitted = end;
        from = end;
    }
    if (emitted < text.size()) {
        emit(text.substr(emitted));
    }
}

}  // namespace zuq::tokenizer
