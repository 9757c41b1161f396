/*
 * Reads a feed in one pass with expat, whose callbacks drive a Reader. The Reader collects one
 * outermost item at a time: start chooses the field, text gathers its characters, and end stores
 * the value or completes the item. Enclosure versions are held apart until the item closes, so
 * they win wherever the enclosure stands among the elements. A parse error discards the items read
 * so far.
 */
#include "updater/framework/appcast.hpp"

#include <expat.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <utility>

#include "updater/framework/names.hpp"

namespace zuq::update_framework {

namespace {

// Item elements whose text the parser keeps.
enum class Field { none, version, shortVersion, channel, minimumSystemVersion };

Field fieldOf(std::string_view name) {
    if (name == kVersion) {
        return Field::version;
    }
    if (name == kShortVersionString) {
        return Field::shortVersion;
    }
    if (name == kChannel) {
        return Field::channel;
    }
    if (name == kMinimumSystemVersion) {
        return Field::minimumSystemVersion;
    }
    return Field::none;
}

// Returns a view into its argument, so the result must be copied before that text changes. For "\n
// 2.1 " the first kept index is 2 and the last 4, giving a length of 3.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kBlank = " \t\r\n";
    const auto first = text.find_first_not_of(kBlank);
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Expat passes names and values alternately and ends the array with a null, hence the step of two.
// The result is null when the name is absent, which differs from an empty value.
const char* attribute(const XML_Char** attributes, std::string_view name) {
    for (const XML_Char** a = attributes; *a; a += 2) {
        if (name == a[0]) {
            return a[1];
        }
    }
    return nullptr;
}

class Reader {
  public:
    Appcast appcast;

    void start(std::string_view name, const XML_Char** attributes) {
        if (name == "item") {
            // Only the step from 0 to 1 begins a new item; a nested one merely raises the depth,
            // and its contents are then passed over.
            if (++depth_ == 1) {
                item_ = {};
                enclosureVersion_.reset();
                enclosureShortVersion_.reset();
            }
            return;
        }
        if (depth_ != 1) {
            return;
        }
        if (name == "enclosure") {
            readEnclosure(attributes);
            return;
        }
        // Starting another element replaces the current field, so a kept element that contains a
        // child element such as markup stores nothing.
        field_ = fieldOf(name);
        text_.clear();
    }

    void text(std::string_view data) {
        if (field_ != Field::none) {
            // Expat may deliver one run of text in several pieces, for instance around an entity
            // or a line break, so they are appended.
            text_.append(data);
        }
    }

    void end(std::string_view name) {
        if (name == "item") {
            if (depth_ == 1) {
                finishItem();
            }
            depth_ = depth_ > 0 ? depth_ - 1 : 0;
            return;
        }
        // Taking the field out also stops collection, so white space between elements is not
        // gathered.
        const Field field = std::exchange(field_, Field::none);
        const std::string value(trimmed(text_));
        // An empty element leaves an earlier value in place; among repeated elements the last one
        // with text wins.
        if (depth_ != 1 || value.empty()) {
            return;
        }
        switch (field) {
            case Field::version:
                item_.version = value;
                break;
            case Field::shortVersion:
                item_.shortVersion = value;
                break;
            case Field::channel:
                item_.channel = value;
                break;
            case Field::minimumSystemVersion:
                item_.minimumSystemVersion = value;
                break;
            case Field::none:
                break;
        }
    }

  private:
    // Touches only what the attributes name, so an absent attribute keeps the item's present
    // value.
    void readEnclosure(const XML_Char** attributes) {
        if (const char* url = attribute(attributes, "url")) {
            item_.enclosureUrl = trimmed(url);
        }
        if (const char* length = attribute(attributes, "length")) {
            const std::string_view digits = trimmed(length);
            std::uint64_t value = 0;
            const auto [end, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), value);
            // The whole text must be digits that fit 64 bits: "1024" gives 1024, while "12kB"
            // stops at the k and gives 0, as does an overflow. The cycle refuses to download an
            // item of length 0.
            item_.enclosureLength =
                error == std::errc() && end == digits.data() + digits.size() ? value : 0;
        }
        if (const char* type = attribute(attributes, "type")) {
            item_.enclosureType = type;
        }
        if (const char* signature = attribute(attributes, kEdSignature)) {
            item_.edSignature = trimmed(signature);
        }
        if (const char* version = attribute(attributes, kVersion)) {
            enclosureVersion_ = trimmed(version);
        }
        if (const char* shortVersion = attribute(attributes, kShortVersionString)) {
            enclosureShortVersion_ = trimmed(shortVersion);
        }
    }

    void finishItem() {
        // A blank version attribute counts as absent and leaves the element's value.
        if (enclosureVersion_ && !enclosureVersion_->empty()) {
            item_.version = *enclosureVersion_;
        }
        if (enclosureShortVersion_ && !enclosureShortVersion_->empty()) {
            item_.shortVersion = *enclosureShortVersion_;
        }
        // A short version alone does not save an item: without a version it is dropped.
        if (!item_.version.empty()) {
            appcast.items.push_back(std::move(item_));
        }
        // Gives the moved-from item a defined, empty state again.
        item_ = {};
    }

    // Number of <item> elements now open; other elements do not count.
    int depth_ = 0;
    UpdateItem item_;
    std::optional<std::string> enclosureVersion_;
    std::optional<std::string> enclosureShortVersion_;
    Field field_ = Field::none;
    std::string text_;
};

// Frees the parser on every return path of parseAppcast.
struct ParserDeleter {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

std::expected<Appcast, std::string> parseAppcast(std::string_view bytes) {
    // A feed of exactly the limit is accepted. The limit, 4194304 bytes, also keeps the size
    // within int for the call to XML_Parse.
    if (bytes.size() > kMaxAppcastBytes) {
        return std::unexpected("the appcast is larger than " + std::to_string(kMaxAppcastBytes) +
                               " bytes");
    }
    // No namespace processing: names arrive with their prefix, as written.
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        return std::unexpected("cannot make an XML parser");
    }
    Reader reader;
    // The handlers are plain C callbacks and reach the reader through this pointer; they run
    // during XML_Parse, while the reader is alive.
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(
        parser.get(),
        [](void* data, const XML_Char* name, const XML_Char** attributes) {
            static_cast<Reader*>(data)->start(name, attributes);
        },
        [](void* data, const XML_Char* name) { static_cast<Reader*>(data)->end(name); });
    XML_SetCharacterDataHandler(parser.get(), [](void* data, const XML_Char* text, int length) {
        static_cast<Reader*>(data)->text(std::string_view(text, static_cast<std::size_t>(length)));
    });
    // Parameter entities and external DTDs stay unread (expat's default, said here on purpose).
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
    // The whole feed is passed as the final piece, so empty or cut-off input fails here instead of
    // waiting for more.
    if (XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) !=
        XML_STATUS_OK) {
        const XML_Error code = XML_GetErrorCode(parser.get());
        const XML_LChar* message = XML_ErrorString(code);
        return std::unexpected(std::string(message ? message : "unreadable appcast") + " at line " +
                               std::to_string(XML_GetCurrentLineNumber(parser.get())));
    }
    // A member is not moved implicitly on return; without the move, all items would be copied.
    return std::move(reader.appcast);
}

}  // namespace zuq::update_framework
