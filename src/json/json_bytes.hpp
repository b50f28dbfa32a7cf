#pragma once
// Eight bytes at a time: the reader and the writer skip long runs of ordinary text with
// these word tests instead of one table look-up per byte.
#include <bit>
#include <cstdint>
#include <cstring>

namespace tavro::json_bytes {

inline constexpr uint64_t kOnes = 0x0101010101010101;
inline constexpr uint64_t kHigh = 0x8080808080808080;

inline uint64_t Load(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
}

// High bit of each byte that is below n (n <= 0x80). Only the lowest marked byte is sure:
// a borrow may mark bytes above it, which is all a scan for the first one needs.
inline uint64_t Below(uint64_t w, unsigned char n) { return (w - kOnes * n) & ~w & kHigh; }

// High bit of each byte equal to c, sure for the lowest one as above.
inline uint64_t Equal(uint64_t w, unsigned char c) {
    const uint64_t v = w ^ (kOnes * c);
    return (v - kOnes) & ~v & kHigh;
}

// The index of the first marked byte of a non-zero mark (little-endian: lowest first).
inline int First(uint64_t marks) {
    static_assert(std::endian::native == std::endian::little);
    return std::countr_zero(marks) / 8;
}

}  // namespace tavro::json_bytes
