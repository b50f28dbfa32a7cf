#pragma once
// The writer's string escaping, shared with the tape: its test of which bytes it cannot
// copy as they are tells the tape whether a string's input bytes already are the written
// form, and the tape writes the other strings with it.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/json_bytes.hpp"

namespace tavro::json_escape {

// Marks the bytes a string cannot copy without a look: controls, the quotation mark, the
// backslash, the HTML-sensitive <, > and &, and all bytes of non-ASCII characters.
inline uint64_t ToLookAt(uint64_t w) {
    using namespace json_bytes;
    return Below(w, 0x20) | (w & kHigh) | Equal(w, '"') | Equal(w, '\\') | Equal(w, '<') |
           Equal(w, '>') | Equal(w, '&');
}

#if defined(__SSE2__)
// The marks of NextToLookAt for the sixteen bytes at p, one bit per byte. The signed
// comparison with 0x20 marks the controls and, being negative, every byte from 0x80 up.
inline unsigned LookAtMarks16(const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#endif

// The first byte from p on that needs a look, or end. `start` (<= p) is where readable
// memory begins: a last piece shorter than sixteen bytes is read as the sixteen that end at
// `end` when they all lie from `start` on.
inline const unsigned char* NextToLookAt(const unsigned char* p, const unsigned char* end,
                                         const unsigned char* start) {
    using namespace json_bytes;
#if defined(__SSE2__)
    for (; end - p >= 16; p += 16) {
        if (const unsigned marks = LookAtMarks16(p)) return p + __builtin_ctz(marks);
    }
    if (p == end) return end;
    if (end - start >= 16) {
        const auto skip = static_cast<unsigned>(16 - (end - p));
        const unsigned marks = LookAtMarks16(end - 16) >> skip;
        return marks ? p + __builtin_ctz(marks) : end;
    }
#else
    (void)start;
#endif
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

// Appends `text` as the writer writes it between a string's quotation marks. The writer
// treats each character on its own, so pieces of text written one after another give the
// text's written form when each piece ends on a character boundary.
void AppendEscaped(std::string& out, std::string_view text);

}  // namespace tavro::json_escape
