#pragma once
// The one UTF-8 decoder: the JSON reader and writer, text trimming, lower-casing and
// keyword replacement all read characters through it, so they agree on what is valid.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavro {

// Length of the valid UTF-8 character at p (p < end), or 0 when the byte at p begins no
// valid sequence: overlong forms, surrogates and values above U+10FFFF count as invalid.
inline size_t ValidUtf8Length(const unsigned char* p, const unsigned char* end) {
    unsigned char c = p[0];
    if (c < 0x80) return 1;
    auto cont = [&](ptrdiff_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
        if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
        if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

struct Utf8Char {
    int32_t code_point;  // -1 for a byte that begins no valid sequence
    size_t length;       // 1 for such a byte
};

// The character at text[i] (i < text.size()).
inline Utf8Char DecodeUtf8(std::string_view text, size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
    const auto* end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
    size_t length = ValidUtf8Length(p, end);
    if (length == 0) return {-1, 1};
    if (length == 1) return {p[0], 1};
    static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
    int32_t cp = p[0] & kLeadMask[length];
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (p[k] & 0x3F);
    return {cp, length};
}

// Length of the valid UTF-8 character at text[i], or 1 for a byte that begins none.
inline size_t Utf8CharLength(std::string_view text, size_t i) { return DecodeUtf8(text, i).length; }

// Appends the UTF-8 encoding of a code point (at most U+10FFFF).
void AppendUtf8(std::string& out, uint32_t code_point);

}  // namespace tavro
