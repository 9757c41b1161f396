/*
 * Loads an application's property list into a map of strings and answers lookups from that map,
 * without going back to the file. Expat drives a small state machine that tracks the element depth
 * and pairs each key with the string right after it; parsePlist() runs it over the whole text and
 * turns failures into messages, to which Bundle::at() adds the path. Bundle::main() works out the
 * folder from the running executable's path and then loads it through at().
 */
#include "platform/bundle/bundle.hpp"

#include <expat.h>

#include <climits>
#include <memory>

#include "base/file.hpp"

namespace zuq::platform {
namespace {

using Strings = std::map<std::string, std::string, std::less<>>;

// An Info.plist holds a few kilobytes; a file far larger is not one.
constexpr std::size_t kMaxPlistBytes = 16 * 1024 * 1024;

// Reads the top-level dictionary of an XML property list: <plist><dict> key, value, key, value...
class PlistReader {
  public:
    // Expat is a C library that takes plain function pointers, so these static functions get the
    // reader back from the user data pointer and pass the call on.
    static void XMLCALL start(void* self, const XML_Char* name, const XML_Char**) {
        static_cast<PlistReader*>(self)->onStart(name);
    }
    static void XMLCALL end(void* self, const XML_Char*) {
        static_cast<PlistReader*>(self)->onEnd();
    }
    static void XMLCALL characters(void* self, const XML_Char* s, int len) {
        static_cast<PlistReader*>(self)->onCharacters(
            std::string_view(s, static_cast<size_t>(len)));
    }

    bool sawDictionary() const { return sawDictionary_; }
    Strings take() { return std::move(strings_); }

  private:
    enum class Collect { nothing, key, string };

    // Depths: 1 is <plist>, 2 its <dict>, 3 that dictionary's keys and values.
    void onStart(std::string_view name) {
        // Counts skipped elements too, so that a key inside a nested dictionary sits at depth 4 or
        // more and is never taken for a top-level one.
        ++depth_;
        if (depth_ == 1) {
            isPlist_ = name == "plist";
        } else if (depth_ == 2 && isPlist_ && name == "dict" && !sawDictionary_) {
            // Stays set after the dictionary closes, so a second one beside it is ignored.
            sawDictionary_ = true;
            inDictionary_ = true;
        } else if (depth_ == 3 && inDictionary_) {
            text_.clear();
            if (name == "key") {
                collect_ = Collect::key;
            } else if (name == "string" && key_) {
                collect_ = Collect::string;
            } else {
                // A value of another kind: its key gets no string.
                collect_ = Collect::nothing;
                // Without this a later string would pair with the wrong key: in key A, true,
                // string x, the x now finds no key and is dropped.
                key_.reset();
            }
        }
    }

    void onEnd() {
        if (depth_ == 3 && inDictionary_) {
            if (collect_ == Collect::key) {
                key_ = std::move(text_);
            } else if (collect_ == Collect::string) {
                // The key is present here, since onStart() chooses Collect::string only when there
                // is one. When a key occurs twice, its last string wins.
                strings_.insert_or_assign(std::move(*key_), std::move(text_));
                key_.reset();
            }
            collect_ = Collect::nothing;
            text_.clear();
        } else if (depth_ == 2) {
            inDictionary_ = false;
        }
        // Lowered last, so that the tests above see the depth of the element being closed.
        --depth_;
    }

    void onCharacters(std::string_view s) {
        if (depth_ == 3 && collect_ != Collect::nothing) {
            // Appended, because expat may deliver one text in several pieces, for instance around
            // an entity such as &amp;.
            text_.append(s);
        }
    }

    int depth_ = 0;
    bool isPlist_ = false;
    bool sawDictionary_ = false;
    bool inDictionary_ = false;
    Collect collect_ = Collect::nothing;
    std::optional<std::string> key_;
    std::string text_;
    Strings strings_;
};

struct ParserDeleter {
    void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

std::expected<Strings, std::string> parsePlist(const std::string& bytes) {
    // XML_Parse() takes the length as an int; this keeps the cast below from overflowing.
    if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        return std::unexpected("Info.plist is too large");
    }
    std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate(nullptr));
    if (!parser) {
        return std::unexpected("out of memory");
    }
    // No external entity handler is installed and parameter entities are never parsed, so the
    // document type line's DTD is not loaded.
    PlistReader reader;
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), &PlistReader::start, &PlistReader::end);
    XML_SetCharacterDataHandler(parser.get(), &PlistReader::characters);
    // The callbacks run inside this call, so the reader is filled when it returns. XML_TRUE marks
    // the text as the last piece: a document that breaks off early is an error.
    if (XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) ==
        XML_STATUS_ERROR) {
        return std::unexpected(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) +
                               " at line " +
                               std::to_string(XML_GetCurrentLineNumber(parser.get())));
    }
    if (!reader.sawDictionary()) {
        return std::unexpected("not a property list with a dictionary");
    }
    return reader.take();
}

}  // namespace

std::expected<Bundle, std::string> Bundle::at(const std::filesystem::path& folder) {
    const std::filesystem::path plist = folder / "Contents" / "Info.plist";
    auto bytes = base::read_file(plist, kMaxPlistBytes);
    if (!bytes) {
        return std::unexpected(plist.string() + ": " + bytes.error().message());
    }
    auto strings = parsePlist(*bytes);
    if (!strings) {
        return std::unexpected(plist.string() + ": " + strings.error());
    }
    return Bundle(folder, std::move(*strings));
}

std::optional<Bundle> Bundle::main() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return std::nullopt;
    }
    // For /opt/A.app/Contents/MacOS/run the two parents are /opt/A.app/Contents/MacOS and
    // /opt/A.app/Contents, and the bundle is /opt/A.app. Only the folder names are compared, not
    // the executable's own name.
    const std::filesystem::path macos = exe.parent_path();
    const std::filesystem::path contents = macos.parent_path();
    if (macos.filename() != "MacOS" || contents.filename() != "Contents") {
        return std::nullopt;
    }
    auto bundle = at(contents.parent_path());
    if (!bundle) {
        return std::nullopt;
    }
    return std::move(*bundle);
}

std::optional<std::string> Bundle::infoString(std::string_view key) const {
    // The map's std::less<> compares a string_view directly, so the lookup builds no temporary
    // string.
    auto it = strings_.find(key);
    if (it == strings_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::filesystem::path> Bundle::executablePath() const {
    auto name = infoString("CFBundleExecutable");
    if (!name) {
        return std::nullopt;
    }
    return path_ / "Contents" / "MacOS" / *name;
}

}  // namespace zuq::platform
