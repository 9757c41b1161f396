/*
 * Builds a minimal XML property list from pairs of key and string and writes it into a bundle
 * folder, replacing an Info.plist already there.
 */
#include "tests/support/info_plist.hpp"

#include <fstream>
#include <stdexcept>

namespace zuq::test {
namespace {

// Goes over the input once, so the ampersand of an entity it has just added is not escaped again.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string infoPlist(const InfoStrings& strings) {
    std::string plist =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : strings) {
        plist += "\t<key>" + escaped(key) + "</key>\n\t<string>" + escaped(value) + "</string>\n";
    }
    return plist + "</dict>\n</plist>\n";
}

std::filesystem::path writeBundle(const std::filesystem::path& bundle, const std::string& plist) {
    std::filesystem::create_directories(bundle / "Contents");
    std::ofstream out(bundle / "Contents" / "Info.plist", std::ios::binary);
    out << plist;
    // Flushing here brings a failed open or write to light; the stream's destructor would swallow
    // it.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + bundle.string());
    }
    return bundle;
}

}  // namespace zuq::test
