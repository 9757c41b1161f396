#include "ptyd/daemon/backlog.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "base/utf8.hpp"

namespace zuq_ptyd {
namespace {

struct AltSequence {
    std::string_view text;
    bool enter;
};

constexpr std::array<AltSequence, 6> ALT_SEQUENCES = {{
    {"\x1b[?1049h", true},
    {"\x1b[?1047h", true},
    {"\x1b[?47h", true},
    {"\x1b[?1049l", false},
    {"\x1b[?1047l", false},
    {"\x1b[?47l", false},
}};

constexpr std::size_t LONGEST_SEQUENCE = 8;

// Whether an enter (true) or leave (false) sequence starts at `pos` of `text`.
std::optional<bool> sequence_at(std::string_view text, std::size_t pos) {
    const std::string_view rest = text.substr(pos);
    for (const auto& seq : ALT_SEQUENCES) {
        if (rest.starts_with(seq.text)) {
            return seq.enter;
        }
    }
    return std::nullopt;
}

// The kind of the last sequence that starts in text[0, starts_before), scanning ESC bytes from
// the end. Every sequence holds exactly one ESC, its first byte, so sequences never overlap and
// the one that starts last decides.
std::optional<bool> last_sequence(std::string_view text, std::size_t starts_before) {
    const char* base = text.data();
    std::size_t end = std::min(starts_before, text.size());
    while (end > 0) {
        const void* hit = ::memrchr(base, '\x1b', end);
        if (hit == nullptr) {
            break;
        }
        const auto pos = static_cast<std::size_t>(static_cast<const char*>(hit) - base);
        if (auto kind = sequence_at(text, pos)) {
            return kind;
        }
        end = pos;
    }
    return std::nullopt;
}

}  // namespace

void Backlog::update_alt_screen(std::string_view text) {
    if (auto kind = last_sequence(text, text.size())) {
        alt_screen_ = *kind;
    }
}

void Backlog::push(std::string_view chunk) {
    // The searched text is tail + chunk. A sequence that starts inside the chunk lies wholly in
    // it; only one that starts inside the tail needs the two joined, and the tail and the first
    // bytes of the chunk are enough for that, so the chunk itself is never copied for the search.
    if (auto kind = last_sequence(chunk, chunk.size())) {
        alt_screen_ = *kind;
    } else if (tail_len_ > 0) {
        char joined[ALT_TAIL + LONGEST_SEQUENCE];
        const std::size_t head = std::min(chunk.size(), LONGEST_SEQUENCE - 1);
        std::memcpy(joined, tail_, tail_len_);
        std::memcpy(joined + tail_len_, chunk.data(), head);
        if (auto tail_kind = last_sequence({joined, tail_len_ + head}, tail_len_)) {
            alt_screen_ = *tail_kind;
        }
    }
    set_tail(chunk);
    if (chunk.empty()) {
        return;
    }
    make_room(chunk.size());
    std::memcpy(buf_.get() + end_, chunk.data(), chunk.size());
    end_ += chunk.size();
    trim();
}

void Backlog::make_room(std::size_t n) {
    if (capacity_ - end_ >= n) {
        return;
    }
    const std::size_t live = end_ - start_;
    if (capacity_ - live >= n) {
        std::memmove(buf_.get(), buf_.get() + start_, live);
    } else {
        // Grow geometrically while the session's output is small, to the full size at most,
        // beyond it only as far as one chunk needs.
        const std::size_t full = BACKLOG_MAX + room_;
        const std::size_t want =
            std::max(live + n, std::min(full, std::max<std::size_t>(capacity_ * 2, 4096)));
        auto bigger = std::make_unique_for_overwrite<char[]>(want);
        if (live > 0) {
            std::memcpy(bigger.get(), buf_.get() + start_, live);
        }
        buf_ = std::move(bigger);
        capacity_ = want;
    }
    start_ = 0;
    end_ = live;
}

void Backlog::set_tail(std::string_view chunk) {
    char joined[ALT_TAIL * 2];
    std::string_view text;
    if (chunk.size() >= ALT_TAIL) {
        text = chunk.substr(chunk.size() - ALT_TAIL);
        // The start may sit inside a character of the chunk; the boundary search below sees
        // only continuation bytes there, which is right since the chunk itself is valid.
    } else {
        std::memcpy(joined, tail_, tail_len_);
        std::memcpy(joined + tail_len_, chunk.data(), chunk.size());
        text = std::string_view(joined, tail_len_ + chunk.size());
        if (text.size() > ALT_TAIL) {
            text = text.substr(text.size() - ALT_TAIL);
        }
    }
    const std::size_t start = zuq::base::utf8::next_boundary(text, 0);
    tail_len_ = text.size() - start;
    std::memmove(tail_, text.data() + start, tail_len_);
}

void Backlog::trim() {
    const std::size_t live = end_ - start_;
    if (live > BACKLOG_MAX) {
        const std::string_view text = data();
        std::size_t cut = zuq::base::utf8::next_boundary(text, live - BACKLOG_MAX);
        const std::size_t window = std::min(TRIM_LINE_WINDOW, text.size() - cut);
        if (const void* nl = std::memchr(text.data() + cut, '\n', window)) {
            cut = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
        }
        start_ += cut;
    }
}

}  // namespace zuq_ptyd
