// The system language model of a platform that has none.

#include "platform/system_model/system_model.hpp"

namespace zuq::system_model {

bool available() {
    return false;
}

std::expected<void, std::string> LanguageModelSession::streamResponse(
    std::string_view, const std::function<void(const std::string&)>&) {
    return std::unexpected("the system language model is not available on this platform");
}

}  // namespace zuq::system_model
