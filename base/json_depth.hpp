#pragma once

// How deeply a JSON text nests, counted without parsing it, so that a hostile document can be
// refused before a recursive parser meets it. Costs no memory beyond the text. Thread-safe.

#include <string_view>

namespace zuq::base {

// The deepest nesting of objects and arrays in `text`, counted outside strings. The count stops
// once it passes `limit`, so any result above `limit` means "too deep".
int json_nesting_depth(std::string_view text, int limit);

}  // namespace zuq::base
