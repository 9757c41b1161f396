#pragma once

#include <string_view>

namespace zuq::update_framework {

// True when `candidate` orders after `current` in the update-check library's version ordering.
bool isNewerVersion(std::string_view candidate, std::string_view current);

}  // namespace zuq::update_framework
