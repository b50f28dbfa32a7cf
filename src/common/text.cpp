/*
 * Escapes, trims, lower-cases, compares, parses and encodes text, with no state shared between
 * calls. Code that needs whole characters steps through the text with DecodeUtf8, which reports an
 * invalid byte as code point -1 with length 1; such a byte ends a trim and passes through
 * lower-casing unchanged. NeedsShownEscape and AppendShown both classify with ShownKind and so
 * agree on what is escaped. The trimming functions return views into their argument, which has to
 * outlive the result.
 */
#include "common/text.hpp"

#include <charconv>
#include <cstring>

#include "common/utf8.hpp"

namespace tavro {
namespace {

bool IsUnicodeSpace(int32_t cp) {
    switch (cp) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000: return true;
        default: return cp >= 0x2000 && cp <= 0x200A;
    }
}

int32_t LowerCodePoint(int32_t cp) {
    if (cp >= 'A' && cp <= 'Z') return cp + 32;
    if (cp < 0xC0) return cp;
    if ((cp >= 0xC0 && cp <= 0xDE && cp != 0xD7)) return cp + 32;
    // In the paired ranges below, a capital is followed directly by its small letter. Which parity
    // is the capital changes along the block, hence the separate tests: U+0141 is odd and becomes
    // U+0142, U+014A is even and becomes U+014B. U+0138 and U+0149 fall between the ranges and
    // stay as they are.
    if (cp >= 0x100 && cp <= 0x137 && cp % 2 == 0) return cp + 1;
    if (cp >= 0x139 && cp <= 0x148 && cp % 2 == 1) return cp + 1;
    if (cp >= 0x14A && cp <= 0x177 && cp % 2 == 0) return cp + 1;
    if (cp == 0x178) return 0xFF;
    if (cp >= 0x179 && cp <= 0x17E && cp % 2 == 1) return cp + 1;
    if (cp >= 0x391 && cp <= 0x3AB && cp != 0x3A2) return cp + 32;
    if (cp >= 0x400 && cp <= 0x40F) return cp + 80;
    if (cp >= 0x410 && cp <= 0x42F) return cp + 32;
    if (cp >= 0xFF21 && cp <= 0xFF3A) return cp + 32;
    return cp;
}

}  // namespace

namespace {

// 0: as it is; 1: a control byte or the backslash; 2: the first byte of a C1 character.
int ShownKind(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || c == '\\') return 1;
    // U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F. A 0xC2 at the very end, or
    // before another byte such as 0xA0, is left alone.
    if (c == 0xC2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9F) return 2;
    }
    return 0;
}

}  // namespace

bool NeedsShownEscape(std::string_view text) {
    for (size_t i = 0; i < text.size(); ++i) {
        if (ShownKind(text, i) != 0) return true;
    }
    return false;
}

void AppendShown(std::string& out, std::string_view text) {
    out.reserve(out.size() + text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (ShownKind(text, i)) {
            case 1:
                if (c == '\\') {
                    out += "\\\\";
                } else {
                    out += "\\x";
                    out += kHexDigits[c >> 4];
                    out += kHexDigits[c & 0xF];
                }
                break;
            case 2: {
                const auto next = static_cast<unsigned char>(text[++i]);
                out += "\\u00";
                out += kHexDigits[next >> 4];
                out += kHexDigits[next & 0xF];
                break;
            }
            default: out += text[i];
        }
    }
}

std::string_view TrimUnicodeSpace(std::string_view text) {
    size_t begin = 0;
    while (begin < text.size()) {
        auto [cp, len] = DecodeUtf8(text, begin);
        if (!IsUnicodeSpace(cp)) break;
        begin += len;
    }
    size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last character.
        size_t start = end - 1;
        while (start > begin && end - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        auto [cp, len] = DecodeUtf8(text, start);
        // The character has to finish exactly at end. For a blank followed by a stray 0x80 the
        // walk back lands on the blank, whose length of 1 falls short, and both bytes stay.
        if (start + len != end || !IsUnicodeSpace(cp)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

std::string_view TrimAsciiSpace(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\v\f";
    size_t begin = text.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) return {};
    size_t end = text.find_last_not_of(kSpace);
    return text.substr(begin, end - begin + 1);
}

std::string ToLowerUnicode(std::string_view text) {
    std::string out;
    // The case mappings keep the encoded length, so this reservation fits the whole result.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto [cp, len] = DecodeUtf8(text, i);
        if (cp < 0) {
            out += text[i];
        } else {
            AppendUtf8(out, static_cast<uint32_t>(LowerCodePoint(cp)));
        }
        i += len;
    }
    return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x == y) continue;
        // Otherwise equal only as the two cases of one ASCII letter.
        const unsigned char lower = x | 0x20;
        // The letter check is needed because other pairs also differ by 0x20, such as '[' (0x5B)
        // and '{' (0x7B).
        if ((x ^ y) != 0x20 || lower < 'a' || lower > 'z') return false;
    }
    return true;
}

std::string CanonicalHeaderName(std::string_view name) {
    std::string out(name);
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        // A digit also uses up the start of a word: "x-2FA" becomes "X-2fa".
        upper = c == '-';
    }
    return out;
}

std::optional<int64_t> ParseWholeNumber(std::string_view text) {
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    // Without this loop "+-5" would pass, as the '+' is dropped and from_chars accepts "-5".
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    // Parse with the sign attached so that INT64_MIN fits.
    std::string signed_digits = negative ? "-" : "";
    signed_digits += digits;
    int64_t value = 0;
    auto [ptr, ec] =
        std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
    if (ec != std::errc() || ptr != signed_digits.data() + signed_digits.size()) {
        return std::nullopt;
    }
    return value;
}

std::string Base64Encode(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.resize((bytes.size() + 2) / 3 * 4);
    size_t o = 0;
    size_t i = 0;
    // Going through unsigned char keeps a byte such as 0xFF from being sign-extended and spilling
    // into its neighbours' bits.
    auto byte = [&](size_t k) {
        return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k]));
    };
    for (; i + 3 <= bytes.size(); i += 3) {
        uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = kAlphabet[(v >> 6) & 63];
        out[o++] = kAlphabet[v & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // One or two bytes are left; missing ones count as zero bits, and '=' fills the group.
        // "Ma" gives 0x4D6100, whose digits 19, 22 and 4 make "TWE=".
        uint32_t v = byte(i) << 16;
        if (rest == 2) v |= byte(i + 1) << 8;
        out[o++] = kAlphabet[(v >> 18) & 63];
        out[o++] = kAlphabet[(v >> 12) & 63];
        out[o++] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out[o++] = '=';
    }
    return out;
}

std::string SystemErrorText(int error_number) {
    std::string text = std::strerror(error_number);
    // The second letter is checked so that a text starting with an abbreviation, such as "RPC",
    // keeps its capitals.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
        (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    }
    return text;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
    // The length is not secret; the content is compared without an early exit.
    unsigned char diff = a.size() == b.size() ? 0 : 1;
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        // Set bits are never cleared, so one difference anywhere, or the initial 1 for unequal
        // lengths, decides the result: "ab" and "abc" agree in the bytes compared and still count
        // as different.
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

}  // namespace tavro
