#pragma once
// Small text helpers shared by every subsystem.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// A text cut for a log line: whole when at most `limit` bytes, else the first `limit`
// bytes followed by "...". Formatting is lazy, so a debug line that is not written
// costs no copy. The cut counts bytes and may split a multi-byte character.
struct CutText {
    std::string_view text;
    size_t limit;
};
inline CutText Cut(std::string_view text, size_t limit) { return {text, limit}; }

// White space in the Unicode sense removed from both ends.
std::string_view TrimUnicodeSpace(std::string_view text);
// ASCII white space (blank, tab, CR, LF, VT, FF) removed from both ends.
std::string_view TrimAsciiSpace(std::string_view text);
// Lower-cases ASCII and the cased letters of Latin-1, Latin Extended-A, Greek, Cyrillic
// and the fullwidth forms; other characters and invalid bytes are kept as they are.
std::string ToLowerUnicode(std::string_view text);

// The value of a hexadecimal digit, or -1 for any other character.
constexpr int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
inline constexpr char kHexDigits[] = "0123456789abcdef";

bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// "content-type" -> "Content-Type": first letter and each letter after '-' upper case.
std::string CanonicalHeaderName(std::string_view name);

// A whole number: optional '+' or '-', then one or more decimal digits, nothing else,
// with a value that fits a signed 64-bit integer.
std::optional<int64_t> ParseWholeNumber(std::string_view text);

// Standard base64 (RFC 4648 alphabet, '=' padding, no line breaks).
std::string Base64Encode(std::string_view bytes);

// A system error description in the usual lower-case form ("no such file or directory").
std::string SystemErrorText(int error_number);

// Compares in time independent of where the texts first differ.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

}  // namespace tavro

template <>
struct fmt::formatter<tavro::CutText> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tavro::CutText& c, Ctx& ctx) const {
        if (c.text.size() <= c.limit) return fmt::format_to(ctx.out(), "{}", c.text);
        return fmt::format_to(ctx.out(), "{}...", c.text.substr(0, c.limit));
    }
};
