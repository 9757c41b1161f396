#include "updater/framework/version_order.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace zuq::update_framework {

namespace {

using std::size_t;

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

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

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
    // Both sides are walked together; a side whose pieces have run out offers empty pieces.
    bool aDone = false;
    bool bDone = false;
    while (!aDone || !bDone) {
        std::string_view x = nextPiece(a, aDone);
        std::string_view y = nextPiece(b, bDone);
        if (const int c = comparePieces(x, y); c != 0) {
            return c;
        }
    }
    return 0;
}

bool isNewerVersion(std::string_view candidate, std::string_view current) {
    return compareVersions(candidate, current) > 0;
}

}  // namespace zuq::update_framework
