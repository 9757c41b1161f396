#pragma once

#include <cstdint>

namespace zuq::ai {

// Free bytes, for an unprivileged user, of the volume that holds the user's application-support
// folder ("$HOME/Library/Application Support", or its nearest existing parent); 0 when unknown.
std::uint64_t freeBytes();

}  // namespace zuq::ai
