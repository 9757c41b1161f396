#pragma once

// The event handler that reads one appcast: element starts with their attributes, character data
// and element ends, with names exactly as written (no namespace processing). It keeps the
// channel-level minimum safe version and one entry per outermost item that has a version.
// One object serves one parse.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/ZUQAppcast.hpp"

namespace zuq::updater {

class AppcastParser {
  public:
    // `attributes` holds name and value pointers in turn and ends with a null name, as expat
    // hands them over.
    void elementStart(std::string_view name, const char* const* attributes);
    void characters(std::string_view text);
    void elementEnd(std::string_view name);

    ZUQAppcast appcast() &&;

  private:
    enum class Capture { minimumSafeVersion, shortVersion, version };

    void enclosure(const char* const* attributes);

    // The channel-level minimum safe version found so far.
    std::optional<std::string> globalMinimumSafeVersion_;
    std::vector<ZUQAppcastEntry> entries_;
    // The values of the outermost item being read, nested items merged into it.
    std::optional<std::string> itemVersion_;
    std::optional<std::string> itemShortVersion_;
    std::optional<std::string> itemMinimumSafeVersion_;
    // Character data collected for the element being captured, and what it is for.
    std::string text_;
    std::optional<Capture> capture_;
    // Items open now; never below 0.
    std::int64_t itemDepth_ = 0;
};

}  // namespace zuq::updater
