/*
 * Turns messages into length-prefixed JSON frames and received bytes back into messages. On the
 * way out, the writers append JSON to one string, which is then given its prefix in place or cut
 * into several frames. On the way in, bytes wait in a buffer until a frame is whole, continued
 * frames are joined, and a strict parser reads the finished body in one pass. Both directions
 * share the same scan for text that needs no escaping. Parse errors travel as exceptions inside
 * the parser only and come out as the error text of the result.
 */
#include "platform/xpc/frame.hpp"

#include <climits>
#include <cstdint>
#include <cstring>

#include "base/utf8.hpp"

namespace zuq::xpc {

using namespace wire;

// The messages are JSON of a fixed, shallow shape, written and read here directly: strings, the
// bulk of every message, are copied in runs, so that page texts of hundreds of megabytes pass in
// a fraction of a second, and anything outside the shape is refused where it is met.

namespace {

// The flag bit of a frame prefix; masking it off leaves the 31-bit length.
constexpr std::uint32_t more_follows = 0x80000000u;

// A byte that stands for itself inside a JSON string.
bool plain(unsigned char c) {
    // DEL (0x7f) counts as plain, since JSON demands escapes only below 0x20 and for the quote and
    // backslash.
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// True when one of the eight bytes in `x` is not plain ASCII.
bool any_special(std::uint64_t x) {
    // Each constant repeats one byte value eight times, so a single 64-bit operation tests eight
    // bytes at once. Only a yes or no comes out, so the byte order of the machine does not matter.
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    // Subtracting 1 from a zero byte borrows and sets its top bit, while ~y drops bytes whose top
    // bit was set already. A borrow can mark a neighbour wrongly, but only when a real zero byte
    // lies below it, so the answer for the whole word stays right.
    auto has_zero = [](std::uint64_t y) { return ((y - ones) & ~y & highs) != 0; };
    // The three kinds of test are: a byte of 0x80 or more, a byte below 0x20, and a quote or
    // backslash, which the XOR turns into zero. For a quote, 0x22 ^ 0x22 = 0, which has_zero then
    // finds.
    return (x & highs) != 0 || ((x - ones * 0x20) & ~x & highs) != 0 ||
           has_zero(x ^ (ones * '"')) || has_zero(x ^ (ones * '\\'));
}

// The end of the run from `p` that a JSON string holds as it is: printable ASCII other than the
// quote and the backslash, and well-formed UTF-8 characters.
const char* plain_run(const char* p, const char* end) {
    while (p != end) {
        // Fast path for eight plain bytes at a time. When a block holds something special, the
        // code below handles one character and the outer loop tries blocks again from there.
        while (end - p >= 8) {
            std::uint64_t x;
            // memcpy rather than a pointer cast, because p may have any alignment.
            std::memcpy(&x, p, 8);
            if (any_special(x)) {
                break;
            }
            p += 8;
        }
        // The block loop may have used up the input, and the next line reads *p.
        if (p == end) {
            break;
        }
        const auto c = static_cast<unsigned char>(*p);
        if (plain(c)) {
            ++p;
        } else if (c < 0x80) {
            // A control character, quote or backslash ends the run; the caller decides what it
            // means.
            break;
        } else if (const std::size_t len =
                       base::utf8::sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                   static_cast<std::size_t>(end - p))) {
            p += len;
        } else {
            break;
        }
    }
    return p;
}

// ---- Writing

void put_string(std::string& out, std::string_view s) {
    // Writes the string quoted, alternating between copying a plain run and escaping the one item
    // that stopped it. Every round consumes at least one byte, so the loop ends, and an empty
    // string gives just the two quotes.
    const char* p = s.data();
    const char* const end = p + s.size();
    out += '"';
    for (;;) {
        const char* run = plain_run(p, end);
        out.append(p, run);
        p = run;
        if (p == end) {
            break;
        }
        const auto c = static_cast<unsigned char>(*p++);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                if (c >= 0x80) {
                    // One U+FFFD for the maximal subpart, as everywhere else text is repaired.
                    const std::string_view rest(p - 1, static_cast<std::size_t>(end - p) + 1);
                    p += base::utf8::decode(rest).length - 1;
                    out += base::utf8::REPLACEMENT;
                } else {
                    static constexpr char hex[] = "0123456789abcdef";
                    // Control characters without a short escape: 0x1f gives the digits hex[1] and
                    // hex[15], that is 001f after the u. The two leading zeros are fixed because c
                    // is below 0x20 here.
                    const char escaped[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15]};
                    out.append(escaped, sizeof escaped);
                }
        }
    }
    out += '"';
}

// Every alternative other than a string or an array is written as null; reading null back yields
// the empty alternative again.
void put_value(std::string& out, const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) {
        put_string(out, *s);
    } else if (const auto* a = std::get_if<std::vector<std::string>>(&value)) {
        out += '[';
        for (std::size_t i = 0; i < a->size(); ++i) {
            if (i > 0) {
                out += ',';
            }
            put_string(out, (*a)[i]);
        }
        out += ']';
    } else {
        out += "null";
    }
}

void put_values(std::string& out, const std::vector<Value>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) {
            out += ',';
        }
        put_value(out, values[i]);
    }
    out += ']';
}

// Estimates the encoded size without escapes, for reserving memory only, so a wrong figure costs a
// reallocation and never correctness. A string adds two quotes, an array element two quotes and a
// comma: the array of "ab" and "c" counts 2 + 5 + 4 = 11 for 10 bytes written.
std::size_t size_of(const Value& value) {
    if (const auto* s = std::get_if<std::string>(&value)) {
        return s->size() + 2;
    }
    std::size_t n = 2;
    if (const auto* a = std::get_if<std::vector<std::string>>(&value)) {
        for (const auto& s : *a) {
            n += s.size() + 3;
        }
    }
    return n;
}

std::size_t size_of(const std::vector<Value>& values) {
    std::size_t n = 2;
    for (const auto& v : values) {
        n += size_of(v) + 1;
    }
    return n;
}

// ---- Reading

struct Fault {
    // Points to a string literal, so it stays valid after the throw; next() copies it into its
    // error.
    const char* what;
};
constexpr Fault not_json{"frame is not JSON"};
constexpr Fault not_message{"frame is not a message"};
constexpr Fault too_deep{"frame nests too deeply"};

// Reads one message body; every method throws a Fault where the body leaves the shape.
class Reader {
  public:
    Reader(const char* p, const char* end) : p_(p), end_(end) {}

    // Keys may come in any order, and which ones were present decides the type of message at the
    // end.
    Message message() {
        std::optional<Hello> hello;
        std::optional<std::uint64_t> call, reply, fail;
        std::optional<std::string> sel, why;
        std::optional<std::vector<Value>> args, vals;
        expect('{');
        std::size_t keys = 0;
        if (!take('}')) {
            do {
                const std::string key = string();
                expect(':');
                ++keys;
                // The test for an unset value refuses a repeated key: the second occurrence
                // matches no branch and ends in the throw.
                if (key == "hello" && !hello) {
                    hello = read_hello();
                } else if (key == "call" && !call) {
                    call = number();
                } else if (key == "reply" && !reply) {
                    reply = number();
                } else if (key == "fail" && !fail) {
                    fail = number();
                } else if (key == "sel" && !sel) {
                    sel = string();
                } else if (key == "why" && !why) {
                    why = string();
                } else if (key == "args" && !args) {
                    args = values();
                } else if (key == "vals" && !vals) {
                    vals = values();
                } else {
                    throw not_message;
                }
            } while (take(','));
            expect('}');
        }
        // Only blanks may follow the object; a second object in the same body is an error.
        space();
        if (p_ != end_) {
            throw not_json;
        }
        // Since repeated keys were refused, the count equals the number of distinct keys. An exact
        // count therefore rules out mixtures such as call, sel, args and why together, and an
        // empty object matches none of the forms.
        if (hello && keys == 1) {
            return std::move(*hello);
        }
        if (call && sel && args && keys == 3) {
            return Call{*call, std::move(*sel), std::move(*args)};
        }
        if (reply && vals && keys == 2) {
            return wire::Reply{*reply, std::move(*vals)};
        }
        if (fail && why && keys == 2) {
            return Failure{*fail, std::move(*why)};
        }
        throw not_message;
    }

  private:
    void space() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
            ++p_;
        }
    }
    // Skips blanks even when the character does not match, so shape_fault then judges the first
    // character that is not blank.
    bool take(char c) {
        space();
        if (p_ != end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void expect(char c) {
        if (!take(c)) {
            throw shape_fault();
        }
    }
    // What an unexpected character means: a container where none may be is too deep, anything
    // else that JSON allows is not a message.
    Fault shape_fault() const {
        if (p_ == end_) {
            return not_json;
        }
        const char c = *p_;
        if (c == '[' || c == '{') {
            return too_deep;
        }
        if (c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n' ||
            c == ']' || c == '}' || c == ',' || c == ':') {
            return not_message;
        }
        return not_json;
    }
    bool literal(std::string_view word) {
        space();
        // The length is compared first so that the view never reaches past the end of the body.
        if (static_cast<std::size_t>(end_ - p_) >= word.size() &&
            std::string_view(p_, word.size()) == word) {
            p_ += word.size();
            return true;
        }
        return false;
    }

    std::uint64_t number() {
        space();
        if (p_ == end_ || *p_ < '0' || *p_ > '9') {
            throw shape_fault();
        }
        std::uint64_t n = 0;
        const char* first = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            const auto digit = static_cast<std::uint64_t>(*p_ - '0');
            // Tests before multiplying, so n never wraps. With n = 1844674407370955161 the digit 5
            // passes and gives the largest 64-bit value, while 6 lowers the limit to
            // 1844674407370955160 and is refused.
            if (n > (UINT64_MAX - digit) / 10) {
                throw not_message;
            }
            n = n * 10 + digit;
            ++p_;
        }
        // JSON allows 0 itself but no leading zero, so 01 is refused.
        if (*first == '0' && p_ - first > 1) {
            throw not_json;
        }
        if (p_ != end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) {
            throw not_message;  // a number, but not an id
        }
        return n;
    }

    // Reads the four digits after the u of an escape, most significant first and in either case,
    // and leaves p_ behind them: 00e9 gives 0xe9.
    unsigned hex4() {
        if (end_ - p_ < 4) {
            throw not_json;
        }
        unsigned v = 0;
        for (int i = 0; i < 4; ++i, ++p_) {
            const char c = *p_;
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                throw not_json;
            }
        }
        return v;
    }

    // Returns the decoded text and leaves p_ behind the closing quote. Raw bytes must be
    // well-formed UTF-8 and control characters must be escaped, so there is no repair here as
    // there is when writing.
    std::string string() {
        space();
        if (p_ == end_ || *p_ != '"') {
            throw shape_fault();
        }
        ++p_;
        std::string out;
        for (;;) {
            const char* run = plain_run(p_, end_);
            out.append(p_, run);
            p_ = run;
            if (p_ == end_) {
                throw not_json;
            }
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return out;
            }
            if (c != '\\') {
                throw not_json;  // a control character or a byte that starts no character
            }
            if (++p_ == end_) {
                throw not_json;
            }
            switch (*p_++) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    unsigned cp = hex4();
                    // A low surrogate is valid only as the second half of a pair, which is
                    // consumed below; alone it stands for no character.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        throw not_json;
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                            throw not_json;
                        }
                        p_ += 2;
                        const unsigned low = hex4();
                        if (low < 0xDC00 || low > 0xDFFF) {
                            throw not_json;
                        }
                        // Each half carries ten bits. For d83d and de00 this is 0x10000 + (0x3d <<
                        // 10) + 0x200 = 0x1f600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    base::utf8::append(out, cp);
                    break;
                }
                default:
                    throw not_json;
            }
        }
    }

    std::optional<std::string> nullable_string() {
        if (literal("null")) {
            return std::nullopt;
        }
        return string();
    }

    Hello read_hello() {
        expect('{');
        // The inner object must hold exactly this one key; the closing brace expected after the
        // value refuses a second one.
        if (string() != "exports") {
            throw not_message;
        }
        expect(':');
        Hello hello{nullable_string()};
        expect('}');
        return hello;
    }

    // An array of values, each null, a string or an array of strings: the deepest part of any
    // message.
    std::vector<Value> values() {
        std::vector<Value> out;
        expect('[');
        // The empty array is settled here, so the loop can demand a value after every comma and a
        // trailing comma is refused.
        if (take(']')) {
            return out;
        }
        do {
            space();
            if (p_ != end_ && *p_ == '[') {
                ++p_;
                std::vector<std::string> items;
                if (!take(']')) {
                    do {
                        // Calling string() for the items keeps nulls and further arrays out of an
                        // inner array: the first is reported as not a message, the second as too
                        // deep.
                        items.push_back(string());
                    } while (take(','));
                    expect(']');
                }
                out.emplace_back(std::move(items));
            } else if (literal("null")) {
                // The default Value holds monostate, which stands for null.
                out.emplace_back();
            } else {
                out.emplace_back(string());
            }
        } while (take(','));
        expect(']');
        return out;
    }

    const char* p_;
    const char* end_;
};

// Writes the prefix most significant byte first: length 5 with more to follow becomes 80 00 00 05.
// The length must fit in 31 bits, or it would spill into the flag.
void put_prefix(char* at, std::size_t length, bool more) {
    const auto n = static_cast<std::uint32_t>(length) | (more ? more_follows : 0u);
    at[0] = static_cast<char>(n >> 24);
    at[1] = static_cast<char>(n >> 16);
    at[2] = static_cast<char>(n >> 8);
    at[3] = static_cast<char>(n);
}

}  // namespace

std::string encode(Message message) {
    return encode(std::move(message), max_frame_body);
}

// frame_body must lie between 1 and max_frame_body: zero would divide by zero when reserving, and
// a larger value could overwrite the flag bit.
std::string encode(Message message, std::size_t frame_body) {
    // The body is written behind room for the first prefix, which is filled in at the end.
    std::string body(4, '\0');
    if (const auto* h = std::get_if<Hello>(&message)) {
        body += R"({"hello":{"exports":)";
        if (h->exports) {
            put_string(body, *h->exports);
        } else {
            body += "null";
        }
        body += "}}";
    } else if (const auto* c = std::get_if<Call>(&message)) {
        // The extra tenth leaves room for some escapes; text with many of them simply makes the
        // string grow.
        body.reserve(64 + c->selector.size() + size_of(c->arguments) * 11 / 10);
        body += R"({"call":)" + std::to_string(c->id) + R"(,"sel":)";
        put_string(body, c->selector);
        body += R"(,"args":)";
        put_values(body, c->arguments);
        body += '}';
    } else if (const auto* r = std::get_if<wire::Reply>(&message)) {
        body.reserve(64 + size_of(r->values) * 11 / 10);
        body += R"({"reply":)" + std::to_string(r->id) + R"(,"vals":)";
        put_values(body, r->values);
        body += '}';
    } else {
        const auto& f = std::get<Failure>(message);
        body += R"({"fail":)" + std::to_string(f.id) + R"(,"why":)";
        put_string(body, f.reason);
        body += '}';
    }
    // Frees the message before the body is copied into frames, so that a large one is not held
    // three times. The pointers taken from it above must not be used after this.
    message = Hello{};  // the strings are no longer needed
    const std::size_t n = body.size() - 4;
    // The usual case needs no copy, as the room at the front of the body takes the prefix.
    if (n <= frame_body) {
        put_prefix(body.data(), n, false);
        return body;
    }
    std::string frames;
    // With n = 10 and frame_body = 4 the frames hold 4, 4 and 2 bytes, and 10 + 4 * 3 = 22 bytes
    // are reserved.
    frames.reserve(n + 4 * (n / frame_body + 1));
    for (std::size_t at = 0; at < n; at += frame_body) {
        const std::size_t len = std::min(frame_body, n - at);
        char prefix[4];
        // The flag is set on every frame but the last: in the same example at + len is 4, 8 and
        // then 10, which is no longer below n.
        put_prefix(prefix, len, at + len < n);
        frames.append(prefix, 4);
        frames.append(body, 4 + at, len);
    }
    return frames;
}

void FrameReader::compact() {
    // Drop consumed bytes once they dominate the buffer, so a long-lived link does not grow it, and
    // give back the room a large message took.
    if (start_ == buffer_.size()) {
        if (buffer_.capacity() > (1u << 20)) {
            buffer_ = std::string();
        } else {
            buffer_.clear();
        }
        start_ = 0;
    } else if (start_ > 65536 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
}

std::expected<std::optional<Message>, std::string> FrameReader::next() {
    for (;;) {
        const std::size_t available = buffer_.size() - start_;
        // Nothing is consumed until a whole frame is here, so a later call starts again at the
        // same prefix.
        if (available < 4) {
            return std::nullopt;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(buffer_.data() + start_);
        // The bytes are read as unsigned, so values from 0x80 up are not sign-extended into the
        // higher bits.
        const std::uint32_t prefix = (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
                                     (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
        const std::size_t n = prefix & ~more_follows;
        if (available - 4 < n) {
            return std::nullopt;
        }
        const std::size_t body_start = start_ + 4;
        // The frame counts as consumed before it is parsed; body_start keeps its place for the
        // code below.
        start_ += 4 + n;
        if (prefix & more_follows) {
            // The bytes must be copied before compact(), which may move or free them.
            body_.append(buffer_, body_start, n);
            compact();
            continue;
        }
        // The whole message is here: from the buffer itself when it came in one frame.
        const char* first = buffer_.data() + body_start;
        const char* last = first + n;
        // A last frame of a longer message is joined to the earlier ones, and the parser then
        // reads from body_ instead.
        if (!body_.empty()) {
            body_.append(first, n);
            first = body_.data();
            last = first + body_.size();
        }
        std::expected<std::optional<Message>, std::string> result;
        try {
            result = std::optional<Message>(Reader(first, last).message());
        } catch (const Fault& fault) {
            result = std::unexpected(fault.what);
        }
        // Only now may the storage go, because the parser read directly from body_ or buffer_
        // through first and last. The message owns copies of its strings. Assigning a new string,
        // unlike clear(), gives back the memory of a large message.
        body_ = std::string();
        compact();
        return result;
    }
}

}  // namespace zuq::xpc
