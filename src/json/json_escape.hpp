#pragma once
// The writer's test of which string bytes it cannot copy as they are, shared with the tape,
// which uses it to tell whether a string's input bytes already are the written form.
#include <cstdint>
#include <cstring>

#include "json/json_bytes.hpp"

namespace tavro::json_escape {

// Marks the bytes a string cannot copy without a look: controls, the quotation mark, the
// backslash, the HTML-sensitive <, > and &, and all bytes of non-ASCII characters.
inline uint64_t ToLookAt(uint64_t w) {
    using namespace json_bytes;
    return Below(w, 0x20) | (w & kHigh) | Equal(w, '"') | Equal(w, '\\') | Equal(w, '<') |
           Equal(w, '>') | Equal(w, '&');
}

// The first byte from p on that needs a look, or end.
inline const unsigned char* NextToLookAt(const unsigned char* p, const unsigned char* end) {
    using namespace json_bytes;
    for (; end - p >= 8; p += 8) {
        if (const uint64_t marks = ToLookAt(Load(p))) return p + First(marks);
    }
    if (p == end) return end;
    // The last bytes, padded with letters: keys and short texts end here in one step.
    uint64_t w = kOnes * 'a';
    std::memcpy(&w, p, static_cast<size_t>(end - p));
    const uint64_t marks = ToLookAt(w);
    return marks ? p + First(marks) : end;
}

}  // namespace tavro::json_escape
