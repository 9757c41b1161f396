#include "updater/ZUQUpdateMarker.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/file.hpp"
#include "base/json_depth.hpp"
#include "platform/file_manager/file_data.hpp"
#include "updater/paths.hpp"

namespace zuq::updater {
namespace {

using Clock = std::chrono::system_clock;
using nlohmann::json;

// A marker is a few hundred bytes; a file far larger (past 1 MiB) is damage and is not read.
constexpr std::size_t kMaxMarkerBytes = 1024 * 1024;
// A marker is one flat object. Keys the reader ignores may hold small values of their own, but
// nothing that a marker could be nests deeper than this.
constexpr int kMaxMarkerDepth = 8;

bool isDigits(std::string_view s) {
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return !s.empty();
}

int number(std::string_view digits) {
    int value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// "YYYY-MM-DDTHH:MM:SSZ", the one form written.
std::optional<Clock::time_point> parseDate(std::string_view text) {
    // Positions of the separators, and of the digit fields between them.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    const std::string_view fields[] = {text.substr(0, 4),  text.substr(5, 2),  text.substr(8, 2),
                                       text.substr(11, 2), text.substr(14, 2), text.substr(17, 2)};
    for (std::string_view f : fields) {
        if (!isDigits(f)) {
            return std::nullopt;
        }
    }
    using namespace std::chrono;
    const year_month_day date{year(number(fields[0])),
                              month(static_cast<unsigned>(number(fields[1]))),
                              day(static_cast<unsigned>(number(fields[2])))};
    const int h = number(fields[3]);
    const int m = number(fields[4]);
    const int s = number(fields[5]);
    if (!date.ok() || h > 23 || m > 59 || s > 59) {
        return std::nullopt;
    }
    // The clock counts nanoseconds in 64 bits (about 1677 to 2262): a date it cannot hold exactly
    // makes the file unreadable rather than turning into another date.
    const sys_seconds instant = sys_days(date) + hours(h) + minutes(m) + seconds(s);
    constexpr auto earliest = ceil<seconds>(Clock::time_point::min().time_since_epoch());
    constexpr auto latest = floor<seconds>(Clock::time_point::max().time_since_epoch());
    if (instant.time_since_epoch() < earliest || instant.time_since_epoch() > latest) {
        return std::nullopt;
    }
    return time_point_cast<Clock::duration>(instant);
}

std::expected<std::string, std::error_code> formatDate(Clock::time_point when) {
    using namespace std::chrono;
    const auto secondsSinceEpoch = floor<seconds>(when);
    const auto days = floor<std::chrono::days>(secondsSinceEpoch);
    const year_month_day date(days);
    const hh_mm_ss time(secondsSinceEpoch - days);
    const int y = static_cast<int>(date.year());
    if (y < 0 || y > 9999) {
        return std::unexpected(std::make_error_code(std::errc::value_too_large));
    }
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", y,
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return std::string(text);
}

// The optional text or date under `key`: missing and null are absent; another type is a fault.
template <class T, class Parse>
bool optionalField(const json& object, const char* key, std::optional<T>& out, Parse parse) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return true;
    }
    if (!it->is_string()) {
        return false;
    }
    out = parse(it->template get_ref<const std::string&>());
    return out.has_value();
}

std::optional<ZUQUpdateMarker> decode(std::string_view text) {
    if (base::json_nesting_depth(text, kMaxMarkerDepth) > kMaxMarkerDepth) {
        return std::nullopt;
    }
    json object = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!object.is_object()) {
        return std::nullopt;
    }
    auto field = [&](const char* key, bool (json::*is)() const noexcept) -> const json* {
        auto it = object.find(key);
        return it != object.end() && ((*it).*is)() ? &*it : nullptr;
    };
    const json* version = field("version", &json::is_string);
    const json* channel = field("channel", &json::is_string);
    const json* ready = field("ready", &json::is_boolean);
    const json* restarting = field("restarting", &json::is_boolean);
    const json* updated = field("updated", &json::is_boolean);
    if (!version || !channel || !ready || !restarting || !updated) {
        return std::nullopt;
    }
    auto channelValue = ZUQUpdateChannel::fromRawValue(channel->get_ref<const std::string&>());
    if (!channelValue) {
        return std::nullopt;
    }
    std::optional<std::string> minimum;
    std::optional<Clock::time_point> checkedAt;
    if (!optionalField(object, "minimumSafeVersion", minimum,
                       [](const std::string& s) { return std::optional(s); }) ||
        !optionalField(object, "checkedAt", checkedAt, parseDate)) {
        return std::nullopt;
    }
    return ZUQUpdateMarker(version->get<std::string>(), *channelValue, ready->get<bool>(),
                           restarting->get<bool>(), updated->get<bool>(), std::move(minimum),
                           checkedAt);
}

std::expected<std::string, std::error_code> encode(const ZUQUpdateMarker& marker) {
    // An object's keys come out sorted, which is the file's order.
    json object = {{"channel", marker.channel.rawValue()},
                   {"ready", marker.ready},
                   {"restarting", marker.restarting},
                   {"updated", marker.updated},
                   {"version", marker.version}};
    if (marker.minimumSafeVersion) {
        object["minimumSafeVersion"] = *marker.minimumSafeVersion;
    }
    if (marker.checkedAt) {
        auto date = formatDate(*marker.checkedAt);
        if (!date) {
            return std::unexpected(date.error());
        }
        object["checkedAt"] = std::move(*date);
    }
    try {
        return object.dump();
    } catch (const json::type_error&) {
        // Only text that is not UTF-8 fails to encode.
        return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    }
}

}  // namespace

ZUQUpdateMarker::Location ZUQUpdateMarker::fileURL(const platform::FileManager& fileManager) {
    return dataFile(fileManager, "update.json");
}

std::optional<ZUQUpdateMarker> ZUQUpdateMarker::read(const Location& from) {
    if (!from) {
        return std::nullopt;
    }
    auto text = base::read_file(*from, kMaxMarkerBytes);
    if (!text) {
        return std::nullopt;
    }
    return decode(*text);
}

std::expected<void, std::error_code> ZUQUpdateMarker::write(const Location& to) const {
    if (!to) {
        return {};
    }
    // A bare file name lies in the current folder, which needs no making.
    if (const auto folder = to->parent_path(); !folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) {
            return std::unexpected(ec);
        }
    }
    auto bytes = encode(*this);
    if (!bytes) {
        return std::unexpected(bytes.error());
    }
    return platform::writeFileAtomically(*to, *bytes);
}

void ZUQUpdateMarker::remove(const Location& from) {
    if (from) {
        // unlink, not remove: a folder in the file's place is not the marker.
        ::unlink(from->c_str());
    }
}

}  // namespace zuq::updater
