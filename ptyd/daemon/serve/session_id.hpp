#pragma once

// Session ids: "s-" followed by 32 lowercase hexadecimal digits made from 128 unpredictable bits.
// Thread-safe.

#include <cstdint>
#include <string>
#include <string_view>

namespace zuq_ptyd::serve {

// 16 bytes of `device` in hexadecimal; when the device cannot be opened or gives fewer than 16
// bytes, fallback_capability() instead. Never fails.
std::string new_session_id(const char* device = "/dev/urandom");

// An id without the random device: two SipHash-1-3 values, keyed per thread from the system's
// random generator, over the wall clock in nanoseconds, a process-wide sequence number, the
// process id and the half index. Never fails; two calls never give the same message.
std::string fallback_capability();

// SipHash with one compression and three finalization rounds, key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view message) noexcept;

}  // namespace zuq_ptyd::serve
