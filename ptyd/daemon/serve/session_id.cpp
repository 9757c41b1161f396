/*
 * Makes session ids of the form "s-" plus 32 lowercase hex digits. The normal path reads 16 bytes
 * from a random device; if the device cannot be opened or read in full, the id is hashed from the
 * clock, a process-wide sequence number, the pid and a per-thread key. Both paths yield 34
 * characters, so an id's shape does not tell which one made it.
 */
#include "ptyd/daemon/serve/session_id.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/fd.hpp"

namespace zuq_ptyd::serve {
namespace {

// Shared by all threads; relaxed ordering is enough because only the atomic increment matters and
// no other data is published through it.
std::atomic<std::uint64_t> FALLBACK_SEQUENCE{0};

__extension__ using u128 = unsigned __int128;

constexpr char HEX[] = "0123456789abcdef";

void append_hex(std::string& out, const unsigned char* bytes, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(HEX[bytes[i] >> 4]);
        out.push_back(HEX[bytes[i] & 0x0F]);
    }
}

// Starts at the top nibble and keeps leading zeros, so the width is always 16 digits: 0x1f becomes
// fourteen zeros and then "1f".
void append_hex64(std::string& out, std::uint64_t value) {
    for (int shift = 60; shift >= 0; shift -= 4) {
        out.push_back(HEX[(value >> shift) & 0x0F]);
    }
}

// Resumes after short reads and EINTR. End of file counts as failure too, so a device yielding
// fewer than n bytes sends the caller to the fallback.
bool read_exactly(int fd, unsigned char* out, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, out + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// Writes the low bytes first whatever the host's byte order: 0x0102 in 4 bytes gives 02 01 00 00.
// bytes must not exceed 8, since shifting a 64-bit value by 64 is undefined.
void put_le(unsigned char* out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::uint64_t get_le64(const unsigned char* in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | in[i];
    }
    return value;
}

// Hash key for the fallback ids, filled once when a thread first needs it.
struct ThreadKey {
    std::uint64_t k0 = 0, k1 = 0;

    ThreadKey() {
        unsigned char bytes[16];
        std::size_t got = 0;
        while (got < sizeof bytes) {
            const ssize_t r = ::getrandom(bytes + got, sizeof bytes - got, 0);
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r <= 0) {
                break;
            }
            got += static_cast<std::size_t>(r);
        }
        if (got < sizeof bytes) {
            // No random generator at all: the key is then only as unpredictable as the clock,
            // which leaves the ids distinct (the sequence number sees to that) if guessable.
            timespec ts{};
            ::clock_gettime(CLOCK_MONOTONIC, &ts);
            put_le(bytes, static_cast<std::uint64_t>(ts.tv_nsec) ^ reinterpret_cast<std::uintptr_t>(this), 8);
            put_le(bytes + 8, static_cast<std::uint64_t>(ts.tv_sec), 8);
        }
        k0 = get_le64(bytes);
        k1 = get_le64(bytes + 8);
    }
};

}  // namespace

// SipHash with one round per 8-byte word and three finishing rounds.
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view message) noexcept {
    std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
    std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
    std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
    std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
    auto round = [&] {
        v0 += v1; v1 = std::rotl(v1, 13); v1 ^= v0; v0 = std::rotl(v0, 32);
        v2 += v3; v3 = std::rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = std::rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = std::rotl(v1, 17); v1 ^= v2; v2 = std::rotl(v2, 32);
    };
    const auto* p = reinterpret_cast<const unsigned char*>(message.data());
    const std::size_t whole = message.size() / 8 * 8;
    for (std::size_t i = 0; i < whole; i += 8) {
        const std::uint64_t m = get_le64(p + i);
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The final word holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
    // below it. For the 36-byte message used here, whole is 32, four bytes are left over and the
    // top byte is 36.
    std::uint64_t last = static_cast<std::uint64_t>(message.size() & 0xFF) << 56;
    for (std::size_t i = whole; i < message.size(); ++i) {
        last |= static_cast<std::uint64_t>(p[i]) << (8 * (i - whole));
    }
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xFF;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

std::string fallback_capability() {
    const std::uint64_t sequence = FALLBACK_SEQUENCE.fetch_add(1, std::memory_order_relaxed);
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    u128 nanos = 0;  // 0 before the epoch
    if (now.tv_sec >= 0) {
        nanos = static_cast<u128>(now.tv_sec) * 1'000'000'000u + static_cast<u128>(now.tv_nsec);
    }
    thread_local ThreadKey key;
    // Both halves of this id use the same k0, while the increment gives the thread's next id a
    // different key.
    const std::uint64_t k0 = key.k0++;
    const std::uint64_t k1 = key.k1;

    // Layout: time in bytes 0 to 15, sequence in 16 to 23, pid in 24 to 27, half index in 28 to
    // 35.
    unsigned char message[36];
    put_le(message, static_cast<std::uint64_t>(nanos), 8);
    put_le(message + 8, static_cast<std::uint64_t>(nanos >> 64), 8);
    put_le(message + 16, sequence, 8);
    put_le(message + 24, static_cast<std::uint32_t>(::getpid()), 4);

    std::string id = "s-";
    // One hash gives only 64 bits, so two are joined. Just the half index is rewritten between
    // them, which makes the two inputs differ.
    for (std::uint64_t half = 0; half < 2; ++half) {
        put_le(message + 28, half, 8);
        append_hex64(id, siphash13(k0, k1, std::string_view(reinterpret_cast<char*>(message), sizeof message)));
    }
    return id;
}

// device must name something that can supply 16 bytes; any failure is absorbed by the fallback, so
// callers always receive an id.
std::string new_session_id(const char* device) {
    unsigned char bytes[16];
    zuq::base::Fd fd(::open(device, O_RDONLY | O_CLOEXEC));
    if (!fd || !read_exactly(fd.get(), bytes, sizeof bytes)) {
        return fallback_capability();
    }
    std::string id = "s-";
    append_hex(id, bytes, sizeof bytes);
    return id;
}

}  // namespace zuq_ptyd::serve
