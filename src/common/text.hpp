#pragma once
// Small text helpers shared by every subsystem.
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavro {

// Text from outside (clients, upstreams, image servers) as a log line shows it: a byte
// 0x00-0x1F or 0x7F as \xHH, a C1 control character (U+0080-U+009F) as \u0080-\u009f and a
// backslash as \\, so that nobody can forge a log entry or send escape sequences to a
// terminal reading the log, and no text can pass for an escape. Everything else, CJK
// included, stays as it is. Formatting is lazy: a debug line not written costs nothing.
struct ShownText {
    std::string_view text;
};
inline ShownText Shown(std::string_view text) { return {text}; }

// The same, cut first: whole when at most `limit` bytes, else the first `limit` bytes
// followed by "...". The cut counts bytes and may split a multi-byte character.
struct CutText {
    std::string_view text;
    size_t limit;
};
inline CutText Cut(std::string_view text, size_t limit) { return {text, limit}; }

// Appends `text` escaped as ShownText describes.
void AppendShown(std::string& out, std::string_view text);
// Whether AppendShown would change `text`.
bool NeedsShownEscape(std::string_view text);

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
struct fmt::formatter<tavro::ShownText> : fmt::formatter<std::string_view> {
    template <typename Ctx>
    auto format(const tavro::ShownText& shown, Ctx& ctx) const {
        if (!tavro::NeedsShownEscape(shown.text)) {
            return std::copy(shown.text.begin(), shown.text.end(), ctx.out());
        }
        std::string escaped;
        tavro::AppendShown(escaped, shown.text);
        return std::copy(escaped.begin(), escaped.end(), ctx.out());
    }
};

template <>
struct fmt::formatter<tavro::CutText> : fmt::formatter<tavro::ShownText> {
    template <typename Ctx>
    auto format(const tavro::CutText& c, Ctx& ctx) const {
        if (c.text.size() <= c.limit) {
            return fmt::formatter<tavro::ShownText>::format(tavro::Shown(c.text), ctx);
        }
        auto out =
            fmt::formatter<tavro::ShownText>::format(tavro::Shown(c.text.substr(0, c.limit)), ctx);
        return fmt::format_to(out, "...");
    }
};
