#include "updater/text.hpp"

#include <utf8proc.h>

namespace zuq::updater {
namespace {

bool isWhitespace(utf8proc_int32_t c) {
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) {
        return true;
    }
    switch (utf8proc_category(c)) {
        case UTF8PROC_CATEGORY_ZS:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
            return true;
        default:
            return false;
    }
}

// Length in bytes of the white space character at the start of `s`, 0 when there is none.
size_t leadingSpace(std::string_view s) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                          static_cast<utf8proc_ssize_t>(s.size()), &c);
    return n > 0 && isWhitespace(c) ? static_cast<size_t>(n) : 0;
}

// Length in bytes of the white space character at the end of `s`, 0 when there is none.
size_t trailingSpace(std::string_view s) {
    // A UTF-8 character is at most four bytes; find where the last one starts.
    size_t start = s.size();
    while (start > 0 && s.size() - start < 4) {
        --start;
        if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
            break;
        }
    }
    std::string_view last = s.substr(start);
    size_t n = leadingSpace(last);
    return n == last.size() ? n : 0;
}

}  // namespace

std::string_view trimWhitespace(std::string_view s) {
    while (size_t n = leadingSpace(s)) {
        s.remove_prefix(n);
    }
    while (size_t n = trailingSpace(s)) {
        s.remove_suffix(n);
    }
    return s;
}

bool isValidUtf8(std::string_view s) {
    while (!s.empty()) {
        utf8proc_int32_t c = 0;
        utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                              static_cast<utf8proc_ssize_t>(s.size()), &c);
        if (n <= 0) {
            return false;
        }
        s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace zuq::updater
