// A system language model for the test build of the service. It reads its script from the request
// at the end of the prompt (after the last "依頼:" heading):
//   "snapshots:A|B|C"  streams the snapshots A, B, C and ends normally
//   "fail:A|B|E"       streams A, B, then fails with the description E
//   "instructions"     answers with the session's instructions
//   "measure"          answers with the size and hash of the whole prompt (see measure.hpp)
//   anything else      answers with the whole prompt

#include <string>
#include <vector>

#include "platform/system_model/system_model.hpp"
#include "tests/ai/measure.hpp"

namespace zuq::system_model {

namespace {

std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto bar = text.find('|', start);
        parts.push_back(text.substr(start, bar - start));
        if (bar == std::string::npos) {
            return parts;
        }
        start = bar + 1;
    }
}

}  // namespace

bool available() {
    return true;
}

std::expected<void, std::string> LanguageModelSession::streamResponse(
    std::string_view prompt, const std::function<void(const std::string&)>& snapshot) {
    const std::string heading = "依頼:\n";
    const auto at = prompt.rfind(heading);
    const std::string request(at == std::string_view::npos ? prompt
                                                           : prompt.substr(at + heading.size()));
    if (request.starts_with("snapshots:")) {
        for (const auto& s : split(request.substr(10))) {
            snapshot(s);
        }
        return {};
    }
    if (request.starts_with("fail:")) {
        auto parts = split(request.substr(5));
        for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
            snapshot(parts[i]);
        }
        return std::unexpected(parts.back());
    }
    if (request == "measure") {
        snapshot(test::measure(prompt));
        return {};
    }
    snapshot(request == "instructions" ? instructions() : std::string(prompt));
    return {};
}

}  // namespace zuq::system_model
