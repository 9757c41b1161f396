/*
 * Parses appcasts and answers questions about version strings and URLs. parseAppcast feeds the
 * bytes to expat, whose callbacks go through ExpatEvents into an AppcastParser that builds the
 * result. Ordering comes from compareVersions, and allows is built on compare; versionIsEqualTo
 * instead compares text and ignores version order. No state outlives a call.
 */
#include "updater/ZUQAppcastPolicy.hpp"

// The entity-expansion limits are declared only for builds with DTD support, which Debian's
// expat has.
#define XML_DTD
#include <expat.h>
#include <utf8proc.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "updater/AppcastParser.hpp"
#include "updater/framework/version_order.hpp"
#include "updater/text.hpp"

namespace zuq::updater {
namespace {

// utf8proc_map allocates its result with malloc, so it must be released with free.
struct FreeDeleter {
    void operator()(utf8proc_uint8_t* p) const { std::free(p); }
};

// The canonical composition of UTF-8 text; none when the text is not valid UTF-8.
std::optional<std::string> canonical(std::string_view text) {
    utf8proc_uint8_t* out = nullptr;
    utf8proc_ssize_t n =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                     static_cast<utf8proc_ssize_t>(text.size()), &out,
                     static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    std::unique_ptr<utf8proc_uint8_t, FreeDeleter> owned(out);
    if (n < 0) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(owned.get()), static_cast<size_t>(n));
}

// Composition leaves ASCII text unchanged, so two ASCII strings that differ in bytes cannot be
// canonically equivalent; versionIsEqualTo relies on this to skip the conversion.
bool isAscii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return false;
        }
    }
    return true;
}

struct ExpatDeleter {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

// Calls from expat into the parser; text inside CDATA sections is dropped.
struct ExpatEvents {
    AppcastParser parser;
    bool inCdata = false;

    static ExpatEvents& of(void* data) { return *static_cast<ExpatEvents*>(data); }
    static void XMLCALL start(void* data, const XML_Char* name, const XML_Char** attributes) {
        of(data).parser.elementStart(name, attributes);
    }
    static void XMLCALL end(void* data, const XML_Char* name) { of(data).parser.elementEnd(name); }
    // One run of text may arrive in several calls, and s is not null-terminated, so len alone sets
    // its end.
    static void XMLCALL characters(void* data, const XML_Char* s, int len) {
        if (!of(data).inCdata) {
            of(data).parser.characters(std::string_view(s, static_cast<size_t>(len)));
        }
    }
    static void XMLCALL cdataStart(void* data) { of(data).inCdata = true; }
    static void XMLCALL cdataEnd(void* data) { of(data).inCdata = false; }
};

// Entity expansion may at most multiply the input by this, once it passes the threshold.
constexpr float kMaximumAmplification = 10.0f;
constexpr unsigned long long kAmplificationThreshold = 1 << 20;
// expat takes lengths as int; longer feeds go in pieces.
constexpr size_t kChunk = 1 << 20;

}  // namespace

std::expected<ZUQAppcast, ZUQUpdaterError> ZUQAppcastPolicy::parseAppcast(std::string_view bytes) {
    std::unique_ptr<XML_ParserStruct, ExpatDeleter> xml(XML_ParserCreate(nullptr));
    if (!xml) {
        return std::unexpected(ZUQUpdaterError::appcastUnavailable("appcast を読めません"));
    }
    // No external entity handler: external entities are never loaded, and parameter entities
    // stay unparsed (expat's default).
    XML_SetBillionLaughsAttackProtectionMaximumAmplification(xml.get(), kMaximumAmplification);
    XML_SetBillionLaughsAttackProtectionActivationThreshold(xml.get(), kAmplificationThreshold);
    // Expat calls the handlers during XML_Parse, on this thread, so a local object can hold the
    // state.
    ExpatEvents events;
    XML_SetUserData(xml.get(), &events);
    XML_SetElementHandler(xml.get(), &ExpatEvents::start, &ExpatEvents::end);
    XML_SetCharacterDataHandler(xml.get(), &ExpatEvents::characters);
    XML_SetCdataSectionHandler(xml.get(), &ExpatEvents::cdataStart, &ExpatEvents::cdataEnd);
    // The body runs at least once, so empty input also reaches expat as a final piece and fails
    // for want of a root element. An input of 2.5 MiB goes in as 1 MiB, 1 MiB and 0.5 MiB, with
    // only the last marked final.
    do {
        std::string_view piece = bytes.substr(0, kChunk);
        bytes.remove_prefix(piece.size());
        if (XML_Parse(xml.get(), piece.data(), static_cast<int>(piece.size()),
                      bytes.empty() ? XML_TRUE : XML_FALSE) == XML_STATUS_ERROR) {
            const XML_LChar* message = XML_ErrorString(XML_GetErrorCode(xml.get()));
            return std::unexpected(ZUQUpdaterError::appcastUnavailable(
                message && *message ? message : "appcast を読めません"));
        }
    } while (!bytes.empty());
    return std::move(events.parser).appcast();
}

// The sign of the order picks the result: "1.9" against "1.10" compares 9 with 10 in the second
// position and gives orderedAscending.
ComparisonResult ZUQAppcastPolicy::compare(std::string_view a, std::string_view b) {
    const int order = update_framework::compareVersions(a, b);
    return order < 0   ? ComparisonResult::orderedAscending
           : order > 0 ? ComparisonResult::orderedDescending
                       : ComparisonResult::orderedSame;
}

bool ZUQAppcastPolicy::allows(std::string_view version,
                              const std::optional<std::string>& minimumSafeVersion) {
    if (!minimumSafeVersion || minimumSafeVersion->empty()) {
        return true;
    }
    // Equal versions pass: with a minimum of "2", version "2" is allowed and "1" is not.
    return compare(version, *minimumSafeVersion) != ComparisonResult::orderedAscending;
}

bool ZUQAppcastPolicy::versionIsEqualTo(std::string_view a, std::string_view b) {
    // Identical bytes are equal even when they are not valid UTF-8, so this test comes before any
    // conversion. A precomposed "é" and an "e" followed by a combining acute accent differ here
    // but compose to the same text below.
    if (a == b) {
        return true;
    }
    if (isAscii(a) && isAscii(b)) {
        return false;
    }
    auto x = canonical(a);
    auto y = canonical(b);
    if (!x || !y) {
        return false;
    }
    return *x == *y;
}

bool ZUQAppcastPolicy::isSecure(const platform::URL& url) {
    // The host is optional, so its presence is tested before its content.
    const auto& host = url.host();
    return asciiLower(url.scheme()) == "https" && host && !host->empty();
}

}  // namespace zuq::updater
