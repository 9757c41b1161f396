#include "updater/AppcastParser.hpp"

#include <cstring>

#include "base/utf8.hpp"
#include "updater/framework/names.hpp"
#include "updater/text.hpp"

namespace zuq::updater {
namespace {

namespace names = update_framework;

// The value of the attribute named exactly `name`, if present.
std::optional<std::string> attribute(const char* const* attributes, std::string_view name) {
    for (const char* const* a = attributes; a && a[0]; a += 2) {
        if (name == a[0]) {
            return std::string(a[1]);
        }
    }
    return std::nullopt;
}

// The first of the two attributes present.
std::optional<std::string> attribute(const char* const* attributes, std::string_view first,
                                     std::string_view second) {
    auto value = attribute(attributes, first);
    return value ? value : attribute(attributes, second);
}

// The framework name without its prefix: "version" for "zuq:version".
std::string_view unprefixed(std::string_view name) {
    return name.substr(names::kAppcastPrefix.size());
}

}  // namespace

void AppcastParser::elementStart(std::string_view rawName, const char* const* attributes) {
    const std::string name = asciiLower(rawName);
    if (name == "item") {
        ++itemDepth_;
        if (itemDepth_ == 1) {
            itemVersion_.reset();
            itemShortVersion_.reset();
            itemMinimumSafeVersion_.reset();
        }
    }
    if (name == "enclosure") {
        enclosure(attributes);
    }
    // What the element's text is for goes by the end of its name, so that prefixed and plain
    // names both count; any other element leaves a capture in progress alone.
    if (name.ends_with("minimumsafeversion")) {
        capture_ = Capture::minimumSafeVersion;
    } else if (name.ends_with("shortversionstring")) {
        capture_ = Capture::shortVersion;
    } else if (name.ends_with("version")) {
        capture_ = Capture::version;
    } else {
        return;
    }
    text_.clear();
}

void AppcastParser::enclosure(const char* const* attributes) {
    // Version and short version are assigned even when absent, clearing what the item had; the
    // minimum is kept unless the enclosure names one, and there the plain name comes first.
    itemVersion_ = attribute(attributes, names::kVersion, unprefixed(names::kVersion));
    itemShortVersion_ =
        attribute(attributes, names::kShortVersionString, unprefixed(names::kShortVersionString));
    if (auto minimum = attribute(attributes, unprefixed(names::kMinimumSafeVersion),
                                 names::kMinimumSafeVersion)) {
        itemMinimumSafeVersion_ = std::move(minimum);
    }
}

void AppcastParser::characters(std::string_view text) {
    if (capture_) {
        text_.append(text);
    }
}

void AppcastParser::elementEnd(std::string_view rawName) {
    const std::string_view value = base::utf8::trim_white_space(text_);
    if (capture_ && !value.empty()) {
        switch (*capture_) {
            case Capture::minimumSafeVersion:
                (itemDepth_ < 1 ? globalMinimumSafeVersion_ : itemMinimumSafeVersion_) =
                    std::string(value);
                break;
            case Capture::version:
                // The first version of an item wins; versions outside items do not count.
                if (itemDepth_ >= 1 && !itemVersion_) {
                    itemVersion_ = std::string(value);
                }
                break;
            case Capture::shortVersion:
                if (itemDepth_ >= 1) {
                    itemShortVersion_ = std::string(value);
                }
                break;
        }
    }
    // The first element end inside a captured element ends its text.
    capture_.reset();
    text_.clear();

    if (asciiLower(rawName) == "item") {
        const std::int64_t depth = itemDepth_;
        if (depth == 1 && itemVersion_) {
            entries_.emplace_back(std::move(*itemVersion_), std::move(itemShortVersion_),
                                  std::move(itemMinimumSafeVersion_));
        }
        itemDepth_ = depth > 0 ? depth - 1 : 0;
        if (depth <= 1) {
            itemVersion_.reset();
            itemShortVersion_.reset();
            itemMinimumSafeVersion_.reset();
        }
    }
}

ZUQAppcast AppcastParser::appcast() && {
    return ZUQAppcast(std::move(globalMinimumSafeVersion_), std::move(entries_));
}

}  // namespace zuq::updater
