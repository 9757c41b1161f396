#pragma once

// The order of versions that the updater and the update-check library share. A version is split
// at "." into pieces, compared piece by piece (a side whose pieces have run out offers empty
// pieces): two pieces that are whole decimal integers fitting in 64 bits compare as numbers; any
// other two compare as text, ASCII letters without regard to case and digit runs by value, a
// piece that is a prefix of the other first.

#include <string_view>

namespace zuq::update_framework {

// Negative when `a` orders before `b`, zero when they are the same, positive after.
int compareVersions(std::string_view a, std::string_view b);

// True when `candidate` orders after `current`.
bool isNewerVersion(std::string_view candidate, std::string_view current);

}  // namespace zuq::update_framework
