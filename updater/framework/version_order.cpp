#include "updater/framework/version_order.hpp"

#include "updater/ZUQAppcastPolicy.hpp"

namespace zuq::update_framework {

bool isNewerVersion(std::string_view candidate, std::string_view current) {
    return updater::ZUQAppcastPolicy::compare(candidate, current) ==
           updater::ComparisonResult::orderedDescending;
}

}  // namespace zuq::update_framework
