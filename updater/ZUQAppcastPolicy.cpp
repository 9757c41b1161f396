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
#include "updater/text.hpp"

namespace zuq::updater {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// The value of a piece that is a whole signed decimal integer fitting in 64 bits.
std::optional<std::int64_t> wholeInteger(std::string_view piece) {
    std::string_view digits = piece;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        digits.remove_prefix(1);
    }
    if (digits.empty()) {
        return std::nullopt;
    }
    for (char c : digits) {
        if (!isDigit(c)) {
            return std::nullopt;
        }
    }
    // from_chars takes a minus sign but not a plus sign.
    std::string_view text = piece.front() == '-' ? piece : digits;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::string_view digitRun(std::string_view s, size_t& i) {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) {
        ++i;
    }
    std::string_view run = s.substr(start, i - start);
    while (run.size() > 1 && run.front() == '0') {
        run.remove_prefix(1);
    }
    return run;
}

// Text order of two pieces: ASCII case folded, digit runs by value, anything else by byte value;
// a piece that is a prefix of the other comes first.
int compareText(std::string_view a, std::string_view b) {
    size_t i = 0;
    size_t j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::string_view x = digitRun(a, i);
            std::string_view y = digitRun(b, j);
            if (x.size() != y.size()) {
                return x.size() < y.size() ? -1 : 1;
            }
            if (int c = x.compare(y); c != 0) {
                return c < 0 ? -1 : 1;
            }
            continue;
        }
        auto x = static_cast<unsigned char>(asciiLower(a[i]));
        auto y = static_cast<unsigned char>(asciiLower(b[j]));
        if (x != y) {
            return x < y ? -1 : 1;
        }
        ++i;
        ++j;
    }
    if (i < a.size()) {
        return 1;
    }
    return j < b.size() ? -1 : 0;
}

int comparePieces(std::string_view a, std::string_view b) {
    auto x = wholeInteger(a);
    auto y = wholeInteger(b);
    if (x && y) {
        return *x < *y ? -1 : (*x > *y ? 1 : 0);
    }
    return compareText(a, b);
}

// The next piece of a version split at ".", taken off the front of `rest`; the empty string once
// the pieces have run out.
std::string_view nextPiece(std::string_view& rest, bool& exhausted) {
    if (exhausted) {
        return {};
    }
    size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    if (dot == std::string_view::npos) {
        exhausted = true;
        rest = {};
    } else {
        rest.remove_prefix(dot + 1);
    }
    return piece;
}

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
    ExpatEvents events;
    XML_SetUserData(xml.get(), &events);
    XML_SetElementHandler(xml.get(), &ExpatEvents::start, &ExpatEvents::end);
    XML_SetCharacterDataHandler(xml.get(), &ExpatEvents::characters);
    XML_SetCdataSectionHandler(xml.get(), &ExpatEvents::cdataStart, &ExpatEvents::cdataEnd);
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

ComparisonResult ZUQAppcastPolicy::compare(std::string_view a, std::string_view b) {
    // Both sides are walked together; a side whose pieces have run out offers empty pieces.
    bool aDone = false;
    bool bDone = false;
    while (!aDone || !bDone) {
        std::string_view x = nextPiece(a, aDone);
        std::string_view y = nextPiece(b, bDone);
        int c = comparePieces(x, y);
        if (c != 0) {
            return c < 0 ? ComparisonResult::orderedAscending : ComparisonResult::orderedDescending;
        }
    }
    return ComparisonResult::orderedSame;
}

bool ZUQAppcastPolicy::allows(std::string_view version,
                              const std::optional<std::string>& minimumSafeVersion) {
    if (!minimumSafeVersion || minimumSafeVersion->empty()) {
        return true;
    }
    return compare(version, *minimumSafeVersion) != ComparisonResult::orderedAscending;
}

bool ZUQAppcastPolicy::versionIsEqualTo(std::string_view a, std::string_view b) {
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
    const auto& host = url.host();
    return asciiLower(url.scheme()) == "https" && host && !host->empty();
}

}  // namespace zuq::updater
