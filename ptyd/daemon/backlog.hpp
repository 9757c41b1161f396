#pragma once

// Backlog: the last mebibyte of one session's output, oldest first, and whether the terminal shows
// the alternate screen. Not thread-safe: the session's backlog lock guards it.
//
// After every push, data() holds at most BACKLOG_MAX bytes of valid UTF-8 and starts on a
// character boundary; when it had to be trimmed, it starts just past the first line break within
// TRIM_LINE_WINDOW bytes of the cut, if there is one.

#include <cstddef>
#include <string>
#include <string_view>

namespace zuq_ptyd {

inline constexpr std::size_t BACKLOG_MAX = 0x100000;
inline constexpr std::size_t ALT_TAIL = 8;
inline constexpr std::size_t TRIM_LINE_WINDOW = 4096;

class Backlog {
public:
    // Dead bytes tolerated in front of the retained text before they are compacted away.
    static constexpr std::size_t COMPACT_AFTER = BACKLOG_MAX;

    // `compact_after` only trades memory for copying; 0 moves the retained text on every trim.
    explicit Backlog(std::size_t compact_after = COMPACT_AFTER) : compact_after_(compact_after) {}

    // Retains `chunk` (valid UTF-8), follows the alternate-screen sequences in it (also one split
    // from the previous chunk), and trims the front to BACKLOG_MAX.
    void push(std::string_view chunk);

    // Sets alt_screen from the last of the six enter/leave sequences in `text`; none leaves it.
    void update_alt_screen(std::string_view text);

    std::string_view data() const noexcept { return std::string_view(buf_).substr(start_); }
    std::string_view tail() const noexcept { return {tail_, tail_len_}; }
    bool alt_screen() const noexcept { return alt_screen_; }

private:
    void set_tail(std::string_view chunk);
    void trim();

    // The retained text is buf_[start_, end): trimming moves start_, and the dead prefix is
    // erased only once it exceeds compact_after_, so a full backlog costs about one byte moved
    // per byte pushed instead of a mebibyte per chunk.
    std::string buf_;
    std::size_t start_ = 0;
    std::size_t compact_after_;
    // The end of the output, whole characters only, so that a sequence split between two chunks
    // is still recognised.
    char tail_[ALT_TAIL] = {};
    std::size_t tail_len_ = 0;
    bool alt_screen_ = false;
};

}  // namespace zuq_ptyd
