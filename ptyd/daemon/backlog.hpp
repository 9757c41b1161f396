#pragma once

// Backlog: the last mebibyte of one session's output, oldest first, and whether the terminal shows
// the alternate screen. Not thread-safe: the session's backlog lock guards it.
//
// After every push, data() holds at most BACKLOG_MAX bytes of valid UTF-8 and starts on a
// character boundary; when it had to be trimmed, it starts just past the first line break within
// TRIM_LINE_WINDOW bytes of the cut, if there is one.

#include <cstddef>
#include <memory>
#include <string_view>

namespace zuq_ptyd {

inline constexpr std::size_t BACKLOG_MAX = 0x100000;
inline constexpr std::size_t ALT_TAIL = 8;
inline constexpr std::size_t TRIM_LINE_WINDOW = 4096;

class Backlog {
public:
    // Room for output beyond BACKLOG_MAX before the retained text is moved to the front again.
    static constexpr std::size_t ROOM = 288 << 10;

    // `room` only trades memory for copying: a full backlog allocates BACKLOG_MAX + room bytes and
    // moves its retained text once per `room` bytes pushed; 0 moves it on every trim.
    explicit Backlog(std::size_t room = ROOM) : room_(room) {}
    Backlog(const Backlog&) = delete;
    Backlog& operator=(const Backlog&) = delete;

    // Retains `chunk` (valid UTF-8), follows the alternate-screen sequences in it (also one split
    // from the previous chunk), and trims the front to BACKLOG_MAX.
    void push(std::string_view chunk);

    // Sets alt_screen from the last of the six enter/leave sequences in `text`; none leaves it.
    void update_alt_screen(std::string_view text);

    std::string_view data() const noexcept { return {buf_.get() + start_, end_ - start_}; }
    std::string_view tail() const noexcept { return {tail_, tail_len_}; }
    bool alt_screen() const noexcept { return alt_screen_; }

    // Bytes allocated for the retained text: at most BACKLOG_MAX + room, unless a single chunk
    // larger than the room was pushed.
    std::size_t capacity() const noexcept { return capacity_; }

private:
    void set_tail(std::string_view chunk);
    void make_room(std::size_t n);
    void trim();

    // The retained text is buf_[start_, end_): trimming moves start_, and the text is moved to
    // the front only when a chunk no longer fits behind it, so a full backlog costs about
    // BACKLOG_MAX / room bytes moved per byte pushed instead of a mebibyte per chunk.
    std::unique_ptr<char[]> buf_;
    std::size_t capacity_ = 0;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t room_;
    // The end of the output, whole characters only, so that a sequence split between two chunks
    // is still recognised.
    char tail_[ALT_TAIL] = {};
    std::size_t tail_len_ = 0;
    bool alt_screen_ = false;
};

}  // namespace zuq_ptyd
