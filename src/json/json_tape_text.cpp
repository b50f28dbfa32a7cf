// The texts of scanned strings: decoded, or written anew straight from their raw bytes.
// The scan has checked the bytes, so every escape here is complete and well-formed.
#include <algorithm>
#include <cstring>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "json/json_escape.hpp"
#include "json/json_tape.hpp"

namespace tavro {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

int Hex4(const char* p) {
    int v = 0;
    for (int i = 0; i < 4; ++i) v = v * 16 + HexValue(p[i]);
    return v;
}

// Decodes the \u escape whose four digits start at p (scanned, so they are there), with the
// low surrogate that may follow; moves p past what it read.
void DecodeUnicodeEscape(const char*& p, const char* end, std::string& out) {
    const int cp = Hex4(p);
    p += 4;
    if (cp >= 0xD800 && cp < 0xDC00 && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
        const int low = Hex4(p + 2);
        if (low >= 0xDC00 && low < 0xE000) {
            p += 6;
            AppendUtf8(out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                                (static_cast<uint32_t>(low) - 0xDC00));
            return;
        }
    }
    if (cp >= 0xD800 && cp < 0xE000) {
        out += kReplacement;
    } else {
        AppendUtf8(out, static_cast<uint32_t>(cp));
    }
}

}  // namespace

void DecodeStringText(std::string_view raw, std::string& out) {
    const auto* start = reinterpret_cast<const unsigned char*>(raw.data());
    const auto* end = start + raw.size();
    const unsigned char* p = start;
    // Room for the raw length (escapes only shrink), growing geometrically: the writer
    // decodes the escaped keys of an object one after another into one string.
    if (out.capacity() < out.size() + raw.size()) {
        out.reserve(std::max(2 * out.capacity(), out.size() + raw.size()));
    }
    while (p < end) {
        const unsigned char* run = p;
        p = json_escape::NextToLookAt(p, end, start);
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (p == end) break;
        if (*p >= 0x80) {
            const size_t len = ValidUtf8Length(p, end);
            if (len == 0) {
                out += kReplacement;
                ++p;
            } else {
                out.append(reinterpret_cast<const char*>(p), len);
                p += len;
            }
            continue;
        }
        if (*p != '\\') {
            out += static_cast<char>(*p++);  // <, > or &
            continue;
        }
        const char c = static_cast<char>(p[1]);
        p += 2;
        switch (c) {
            case 'b': out += '\b'; continue;
            case 'f': out += '\f'; continue;
            case 'n': out += '\n'; continue;
            case 'r': out += '\r'; continue;
            case 't': out += '\t'; continue;
            case 'u': {
                const char* q = reinterpret_cast<const char*>(p);
                DecodeUnicodeEscape(q, reinterpret_cast<const char*>(end), out);
                p = reinterpret_cast<const unsigned char*>(q);
                continue;
            }
            default: out += c; continue;  // ", \ and /
        }
    }
}

void AppendRewrittenString(std::string& out, std::string_view raw, std::string& scratch) {
    const char* p = raw.data();
    const char* end = p + raw.size();
    out += '"';
    while (p < end) {
        const char* q =
            static_cast<const char*>(std::memchr(p, '\\', static_cast<size_t>(end - p)));
        if (q == nullptr) q = end;
        json_escape::AppendEscaped(out, std::string_view(p, static_cast<size_t>(q - p)));
        if (q == end) break;
        const char c = q[1];
        p = q + 2;
        if (c == '/') {
            out += '/';
        } else if (c != 'u') {
            out.append(q, 2);  // the writer's own short escapes
        } else {
            scratch.clear();
            DecodeUnicodeEscape(p, end, scratch);
            json_escape::AppendEscaped(out, scratch);
        }
    }
    out += '"';
}

}  // namespace tavro
