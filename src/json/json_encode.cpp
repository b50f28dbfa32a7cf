// Tree to text: compact, members already in key order, HTML-safe string escapes and the
// shortest round-trip number form.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"
#include "json/json_escape.hpp"

namespace tavro {

namespace {

// What each byte needs when written inside a string: 0 copy as is, 1 a short escape or
// \u00XX, 2 a look at the UTF-8 sequence it begins.
struct EscapeTable {
    unsigned char kind[256] = {};
    constexpr EscapeTable() {
        for (int c = 0; c < 0x20; ++c) kind[c] = 1;
        kind[static_cast<unsigned char>('"')] = 1;
        kind[static_cast<unsigned char>('\\')] = 1;
        kind[static_cast<unsigned char>('<')] = 1;
        kind[static_cast<unsigned char>('>')] = 1;
        kind[static_cast<unsigned char>('&')] = 1;
        for (int c = 0x80; c < 0x100; ++c) kind[c] = 2;
    }
};
constexpr EscapeTable kEscape;

constexpr size_t kLongText = 64 * 1024;

void AppendShortEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; return;
        case '\\': out += "\\\\"; return;
        case '\b': out += "\\b"; return;
        case '\f': out += "\\f"; return;
        case '\n': out += "\\n"; return;
        case '\r': out += "\\r"; return;
        case '\t': out += "\\t"; return;
        default: {
            char buf[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
            out.append(buf, 6);
        }
    }
}

bool AppendValue(std::string& out, const JsonValue& value);

bool AppendArray(std::string& out, const JsonArray& array) {
    out += '[';
    bool first = true;
    for (const JsonValue& element : array) {
        if (!first) out += ',';
        first = false;
        if (!AppendValue(out, element)) return false;
    }
    out += ']';
    return true;
}

bool AppendObject(std::string& out, const JsonObject& object) {
    out += '{';
    bool first = true;
    for (const JsonMember& member : object) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, member.key);
        out += ':';
        if (!AppendValue(out, member.value)) return false;
    }
    out += '}';
    return true;
}

bool AppendValue(std::string& out, const JsonValue& value) {
    switch (value.kind()) {
        case JsonKind::Null: out += "null"; return true;
        case JsonKind::Bool: out += *value.AsBool() ? "true" : "false"; return true;
        case JsonKind::Number: {
            double d = *value.AsNumber();
            if (!std::isfinite(d)) return false;
            AppendJsonNumber(out, d);
            return true;
        }
        case JsonKind::String: AppendJsonString(out, *value.AsString()); return true;
        case JsonKind::Array: return AppendArray(out, *value.AsArray());
        case JsonKind::Object: return AppendObject(out, *value.AsObject());
    }
    return false;
}

// The shortest digits of a finite non-zero magnitude and its decimal exponent: the value is
// 0.d1d2d3... times 10^(point). Digits come from to_chars' shortest scientific form.
struct ShortestDigits {
    char digits[24];
    int count = 0;
    int point = 0;  // position of the decimal point relative to the first digit
};

ShortestDigits Shortest(double magnitude) {
    char buf[40];
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    ShortestDigits s;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') s.digits[s.count++] = *p;
    }
    int exponent = 0;
    std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exponent);
    s.point = exponent + 1;
    return s;
}

// The digits in plain decimal notation: "0.000123", "1500", "12.5".
void AppendFixed(std::string& out, const ShortestDigits& s) {
    if (s.point <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-s.point), '0');
        out.append(s.digits, static_cast<size_t>(s.count));
    } else if (s.point >= s.count) {
        out.append(s.digits, static_cast<size_t>(s.count));
        out.append(static_cast<size_t>(s.point - s.count), '0');
    } else {
        out.append(s.digits, static_cast<size_t>(s.point));
        out += '.';
        out.append(s.digits + s.point, static_cast<size_t>(s.count - s.point));
    }
}

// The digits in exponent notation with a signed exponent of at least `min_exponent_digits`
// digits: "1e+21", "1.5e-7" (JSON) or "1.5e+06" (log lines).
void AppendExponent(std::string& out, const ShortestDigits& s, int min_exponent_digits) {
    out += s.digits[0];
    if (s.count > 1) {
        out += '.';
        out.append(s.digits + 1, static_cast<size_t>(s.count - 1));
    }
    int exponent = s.point - 1;
    out += exponent < 0 ? "e-" : "e+";
    std::string digits = std::to_string(exponent < 0 ? -exponent : exponent);
    if (static_cast<int>(digits.size()) < min_exponent_digits) {
        out.append(static_cast<size_t>(min_exponent_digits) - digits.size(), '0');
    }
    out += digits;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
    // A long text would grow `out` by doubling, each step copying all that is there: room
    // for it and an eighth more (escapes, what follows) is made at once instead.
    if (text.size() >= kLongText) out.reserve(out.size() + text.size() + text.size() / 8);
    out += '"';
    json_escape::AppendEscaped(out, text);
    out += '"';
}

void json_escape::AppendEscaped(std::string& out, std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    const unsigned char* const start = p;
    const unsigned char* run = p;
    while ((p = json_escape::NextToLookAt(p, end, start)) != end) {
        const unsigned char kind = kEscape.kind[*p];
        if (kind == 0) {
            ++p;
            continue;
        }
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (kind == 1) {
            AppendShortEscape(out, *p);
            ++p;
        } else {
            size_t len = ValidUtf8Length(p, end);
            if (len == 0) {
                out += "\\ufffd";
                ++p;
            } else if (len == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
                out += p[2] == 0xA8 ? "\\u2028" : "\\u2029";
                p += 3;
            } else {
                out.append(reinterpret_cast<const char*>(p), len);
                p += len;
            }
        }
        run = p;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(end - run));
}

void AppendJsonNumber(std::string& out, double number) {
    if (number == 0) {
        out += std::signbit(number) ? "-0" : "0";
        return;
    }
    double magnitude = std::fabs(number);
    // Whole numbers of the usual sizes are the common case (counts, token totals).
    if (magnitude < 1e15 && magnitude == std::floor(magnitude)) {
        char buf[24];
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(number));
        out.append(buf, res.ptr);
        return;
    }
    if (number < 0) out += '-';
    ShortestDigits s = Shortest(magnitude);
    if (magnitude >= 1e-6 && magnitude < 1e21) {
        AppendFixed(out, s);
    } else {
        AppendExponent(out, s, 1);
    }
}

bool AppendJson(std::string& out, const JsonValue& value) { return AppendValue(out, value); }

Result<std::string> EncodeJson(const JsonValue& value) {
    std::string out;
    out.reserve(1024);
    if (!AppendValue(out, value)) {
        return Error{"json: unsupported value: number is not finite"};
    }
    return out;
}

namespace {

// A number as a log line shows it: shortest digits, exponent form below 1e-4 and from a
// million up, with at least two exponent digits (1.5e+06).
void AppendPlainNumber(std::string& out, double d) {
    if (!std::isfinite(d)) {
        out += std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf");
        return;
    }
    if (d == 0) {
        out += std::signbit(d) ? "-0" : "0";
        return;
    }
    if (d < 0) out += '-';
    ShortestDigits s = Shortest(std::fabs(d));
    int exponent = s.point - 1;
    if (exponent < -4 || exponent >= 6) {
        AppendExponent(out, s, 2);
    } else {
        AppendFixed(out, s);
    }
}

void AppendPlain(std::string& out, const JsonValue* value) {
    if (value == nullptr || value->IsNull()) {
        out += "<nil>";
        return;
    }
    switch (value->kind()) {
        case JsonKind::Bool: out += *value->AsBool() ? "true" : "false"; return;
        case JsonKind::Number: AppendPlainNumber(out, *value->AsNumber()); return;
        case JsonKind::String: out += *value->AsString(); return;
        case JsonKind::Array: {
            out += '[';
            bool first = true;
            for (const JsonValue& element : *value->AsArray()) {
                if (!first) out += ' ';
                first = false;
                AppendPlain(out, &element);
            }
            out += ']';
            return;
        }
        case JsonKind::Object: {
            out += "map[";
            bool first = true;
            for (const JsonMember& member : *value->AsObject()) {
                if (!first) out += ' ';
                first = false;
                out += member.key;
                out += ':';
                AppendPlain(out, &member.value);
            }
            out += ']';
            return;
        }
        case JsonKind::Null: return;
    }
}

}  // namespace

std::string FormatJsonPlain(const JsonValue* value) {
    std::string out;
    AppendPlain(out, value);
    return out;
}

}  // namespace tavro
