#pragma once

#include <string>
#include <string_view>

namespace zuq::ai {

// The instructions both engines receive: 11 lines of Japanese, no line feed after the last.
extern const std::string_view systemPrompt;

// The material text: the page text, the logs and the request, each under its heading. An empty page
// text reads "(読めませんでした)" and empty logs "(なし)"; everything else is inserted as given.
std::string materialText(std::string_view page, std::string_view logs, std::string_view request);

}  // namespace zuq::ai
