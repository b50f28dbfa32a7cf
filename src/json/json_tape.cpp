// Text to tape: the decoder's grammar, checks and error texts step for step (the
// differential fuzz target holds the two together), but instead of values it records
// tokens, and for each whether its bytes already are the writer's form.
#include "json/json_tape.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "json/json_escape.hpp"
#include "json/json_small_vector.hpp"

namespace tavro {

namespace {

constexpr int kMaxDepth = 10000;

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether \u escape `cp`, written with lower-case hexadecimal digits, is how the writer
// itself writes that character.
bool WriterEscapesAsU(int cp) {
    switch (cp) {
        case '\b':
        case '\f':
        case '\n':
        case '\r':
        case '\t': return false;  // these have short escapes
        case '<':
        case '>':
        case '&':
        case 0x2028:
        case 0x2029: return true;
        default: return cp < 0x20;
    }
}

}  // namespace

class TapeScanner {
  public:
    TapeScanner(JsonTape& tape, std::string_view text)
        : tape_(tape),
          begin_(reinterpret_cast<const unsigned char*>(text.data())),
          p_(begin_),
          end_(begin_ + text.size()) {}

    Result<void> Run() {
        if (!ParseDocument()) return Error{error_};
        return {};
    }

  private:
    struct Frame {
        uint32_t token;
        uint32_t last_key;  // the previous member's key token, or kNone
        bool object;
        bool canonical;  // no white space inside, every item canonical, keys ascending
    };

    bool Fail(std::string_view what) {
        if (error_.empty()) error_ = fmt::format("{} at offset {}", what, p_ - begin_);
        return false;
    }

    uint32_t Offset() const { return static_cast<uint32_t>(p_ - begin_); }

    // Skips white space; true when there was some.
    bool SkipSpace() {
        const unsigned char* start = p_;
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
        return p_ != start;
    }
    // White space inside the innermost open container: it is no longer the written form.
    void SpaceInside() {
        if (SkipSpace() && !frames_.empty()) frames_.back().canonical = false;
    }

    uint32_t Push(TapeKind kind, uint32_t begin) {
        const auto index = static_cast<uint32_t>(tape_.tokens_.size());
        tape_.tokens_.push_back(TapeToken{begin, begin, index + 1, 0, kind, 0});
        return index;
    }

    // Opens an array or object whose bracket is at p_; false on failure. `closed` tells
    // whether it was empty and is complete already.
    bool Open(TapeKind kind, char close, bool& closed) {
        const uint32_t index = Push(kind, Offset());
        ++p_;
        if (static_cast<int>(frames_.size()) >= kMaxDepth) return Fail("exceeded max depth");
        const bool space = SkipSpace();
        closed = p_ < end_ && *p_ == close;
        if (closed) {
            ++p_;
            TapeToken& t = tape_.tokens_[index];
            t.end = Offset();
            if (!space) t.flags = JsonTape::kCanonical;
            return true;
        }
        frames_.push_back({index, JsonTape::kNone, kind == TapeKind::Object, !space});
        return kind == TapeKind::Array || BeginMember();
    }

    // Scans one scalar at p_ into a token; false on failure.
    bool Scalar() {
        switch (*p_) {
            case '"': return ParseString();
            case 't': return Literal("true", TapeKind::True);
            case 'f': return Literal("false", TapeKind::False);
            case 'n': return Literal("null", TapeKind::Null);
            default: return ParseNumber();
        }
    }

    bool ParseDocument() {
        SkipSpace();
        if (p_ == end_) return Fail("unexpected end of JSON input");
        for (;;) {
            SpaceInside();
            if (p_ == end_) return Fail("unexpected end of JSON input");
            uint32_t value;
            if (*p_ == '{' || *p_ == '[') {
                const bool object = *p_ == '{';
                bool closed = false;
                value = static_cast<uint32_t>(tape_.tokens_.size());
                if (!Open(object ? TapeKind::Object : TapeKind::Array, object ? '}' : ']',
                          closed)) {
                    return false;
                }
                if (!closed) continue;
            } else {
                value = static_cast<uint32_t>(tape_.tokens_.size());
                if (!Scalar()) return false;
            }
            // A value is complete: it counts in its container, and containers close until
            // one wants another item.
            for (;;) {
                if (frames_.empty()) {
                    SkipSpace();
                    if (p_ != end_) return Fail("invalid character after top-level value");
                    return true;
                }
                Frame& top = frames_.back();
                if (!(tape_.tokens_[value].flags & JsonTape::kCanonical)) top.canonical = false;
                ++tape_.tokens_[top.token].count;
                SpaceInside();
                if (p_ == end_) return Fail("unexpected end of JSON input");
                const char close = top.object ? '}' : ']';
                if (*p_ == ',') {
                    ++p_;
                    if (top.object && !BeginMember()) return false;
                    break;
                }
                if (*p_ == close) {
                    ++p_;
                    value = Close();
                    continue;
                }
                return Fail(top.object ? "invalid character after object member"
                                       : "invalid character after array element");
            }
        }
    }

    // Closes the innermost container (its bracket is just behind p_); returns its token.
    uint32_t Close() {
        const Frame top = frames_.back();
        frames_.pop_back();
        TapeToken& t = tape_.tokens_[top.token];
        t.end = Offset();
        t.next = static_cast<uint32_t>(tape_.tokens_.size());
        if (top.canonical) t.flags = JsonTape::kCanonical;
        return top.token;
    }

    // Reads `"key":` of a member whose value comes next.
    bool BeginMember() {
        SpaceInside();
        if (p_ == end_) return Fail("unexpected end of JSON input");
        if (*p_ != '"') return Fail("invalid character looking for beginning of object key");
        const auto key = static_cast<uint32_t>(tape_.tokens_.size());
        if (!ParseString()) return false;
        Frame& top = frames_.back();
        // The written order needs keys whose bytes are their text, strictly ascending.
        const TapeToken& k = tape_.tokens_[key];
        constexpr uint8_t kBoth = JsonTape::kCanonical | JsonTape::kPlain;
        if ((k.flags & kBoth) != kBoth ||
            (top.last_key != JsonTape::kNone && !Ascending(top.last_key, key))) {
            top.canonical = false;
        }
        top.last_key = key;
        SpaceInside();
        if (p_ == end_) return Fail("unexpected end of JSON input");
        if (*p_ != ':') return Fail("invalid character after object key");
        ++p_;
        return true;
    }

    // Whether key token b sorts after key token a (both plain); keys mostly differ in their
    // first byte.
    bool Ascending(uint32_t a, uint32_t b) const {
        const std::string_view x = tape_.Raw(a);
        const std::string_view y = tape_.Raw(b);
        if (!x.empty() && !y.empty() && x[0] != y[0]) {
            return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
        }
        return x < y;
    }

    bool Literal(std::string_view word, TapeKind kind) {
        size_t left = static_cast<size_t>(end_ - p_);
        size_t n = std::min(left, word.size());
        if (std::memcmp(p_, word.data(), n) != 0) return Fail("invalid literal");
        if (n < word.size()) {
            p_ = end_;
            return Fail("unexpected end of JSON input");
        }
        const uint32_t index = Push(kind, Offset());
        p_ += word.size();
        tape_.tokens_[index].end = Offset();
        tape_.tokens_[index].flags = JsonTape::kCanonical;
        return true;
    }

    bool ParseNumber() {
        const unsigned char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ == end_) return Fail("unexpected end of JSON input");
        const unsigned char* digits = p_;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && IsDigit(*p_)) ++p_;
        } else {
            return Fail("invalid character looking for beginning of value");
        }
        const auto first_offset = static_cast<uint32_t>(start - begin_);
        // Whole numbers of up to 15 digits are exact doubles, and their text (no leading
        // zeros, no plus sign) is the written form.
        if (p_ - digits <= 15 && (p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E'))) {
            const uint32_t index = Push(TapeKind::Number, first_offset);
            tape_.tokens_[index].end = Offset();
            tape_.tokens_[index].count = JsonTape::kNone;
            tape_.tokens_[index].flags = JsonTape::kCanonical;
            return true;
        }
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_) return Fail("unexpected end of JSON input");
            if (!IsDigit(*p_))
                return Fail("invalid character after decimal point in numeric literal");
            while (p_ < end_ && IsDigit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ == end_) return Fail("unexpected end of JSON input");
            if (!IsDigit(*p_)) return Fail("invalid character in exponent of numeric literal");
            while (p_ < end_ && IsDigit(*p_)) ++p_;
        }
        double out;
        if (!ConvertNumber(start, out)) return false;
        const uint32_t index = Push(TapeKind::Number, first_offset);
        tape_.tokens_[index].end = Offset();
        tape_.tokens_[index].count = static_cast<uint32_t>(tape_.numbers_.size());
        tape_.numbers_.push_back(out);
        return true;
    }

    // The double nearest to the number text [start, p_), as the decoder reads it.
    bool ConvertNumber(const unsigned char* start, double& out) {
        const char* first = reinterpret_cast<const char*>(start);
        const char* last = reinterpret_cast<const char*>(p_);
        auto [ptr, ec] = std::from_chars(first, last, out);
        if (ec == std::errc() && ptr == last) return true;
        if (ec == std::errc::result_out_of_range) {
            std::string copy(first, last);
            errno = 0;
            double v = std::strtod(copy.c_str(), nullptr);
            if (std::isinf(v)) {
                p_ = start;
                return Fail(fmt::format("number {} out of range", copy));
            }
            out = v;
            return true;
        }
        p_ = start;
        return Fail("invalid number");
    }

    int ReadHex4(const unsigned char* q) const {
        if (end_ - q < 4) return -1;
        int v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = HexValue(static_cast<char>(q[i]));
            if (h < 0) return -1;
            v = v * 16 + h;
        }
        return v;
    }

    // Skips bytes that need no look: printable ASCII other than the quotation mark, the
    // backslash and the characters the writer escapes (<, >, &).
    void SkipPlain() { p_ = json_escape::NextToLookAt(p_, end_, begin_); }

    // A string from its opening quotation mark at p_ to past its closing one.
    bool ParseString() {
        const uint32_t index = Push(TapeKind::String, Offset() + 1);
        ++p_;
        bool plain = true;
        bool canonical = true;
        bool valid = true;
        for (;;) {
            SkipPlain();
            if (p_ == end_) return Fail("unexpected end of JSON input");
            const unsigned char c = *p_;
            if (c == '"') break;
            if (c < 0x20) return Fail("invalid control character in string literal");
            if (c == '\\') {
                plain = false;
                if (!ParseEscape(canonical)) return false;
            } else if (c < 0x80) {
                canonical = false;  // <, > or &
                ++p_;
            } else {
                const size_t len = ValidUtf8Length(p_, end_);
                if (len == 0) {
                    plain = canonical = valid = false;
                    ++p_;
                } else {
                    if (len == 3 && p_[0] == 0xE2 && p_[1] == 0x80 && (p_[2] & 0xFE) == 0xA8) {
                        canonical = false;  // U+2028 and U+2029 are written escaped
                    }
                    p_ += len;
                }
            }
        }
        TapeToken& t = tape_.tokens_[index];
        t.end = Offset();
        t.flags = static_cast<uint8_t>((plain ? JsonTape::kPlain : 0) |
                                       (canonical ? JsonTape::kCanonical : 0) |
                                       (valid ? JsonTape::kValidUtf8 : 0));
        ++p_;
        return true;
    }

    // One escape from its backslash at p_; clears `canonical` unless it is the writer's
    // own escape of its character.
    bool ParseEscape(bool& canonical) {
        ++p_;  // backslash
        if (p_ == end_) return Fail("unexpected end of JSON input");
        unsigned char c = *p_++;
        switch (c) {
            case '"':
            case '\\':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't': return true;
            case '/': canonical = false; return true;
            case 'u': break;
            default: --p_; return Fail("invalid escape in string literal");
        }
        int cp = ReadHex4(p_);
        if (cp < 0) {
            if (end_ - p_ < 4) {
                bool all_hex = true;
                for (const unsigned char* q = p_; q < end_; ++q)
                    all_hex &= HexValue(static_cast<char>(*q)) >= 0;
                if (all_hex) {
                    p_ = end_;
                    return Fail("unexpected end of JSON input");
                }
            }
            return Fail("invalid \\u escape in string literal");
        }
        bool lower = true;
        for (int i = 0; i < 4; ++i) lower &= !(p_[i] >= 'A' && p_[i] <= 'F');
        if (!lower || !WriterEscapesAsU(cp)) canonical = false;
        p_ += 4;
        // A high surrogate pairs with a directly following low one; the writer writes
        // the pair's character (or U+FFFD for a lone one) as raw UTF-8.
        if (cp >= 0xD800 && cp < 0xDC00 && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            int low = ReadHex4(p_ + 2);
            if (low >= 0xDC00 && low < 0xE000) p_ += 6;
        }
        return true;
    }

    JsonTape& tape_;
    const unsigned char* begin_;
    const unsigned char* p_;
    const unsigned char* end_;
    std::string error_;
    json_small::SmallVector<Frame, 32> frames_;
};

Result<void> JsonTape::Scan(std::string_view text) {
    text_ = text;
    tokens_.clear();
    numbers_.clear();
    if (text.size() >= kNone) return Error{"text too large for a tape"};
    // About a token per 16 bytes, but no more up front: one huge text is one token.
    tokens_.reserve(std::min<size_t>(text.size() / 16 + 8, size_t{1} << 14));
    return TapeScanner(*this, text).Run();
}

Result<void> JsonTape::ScanObject(std::string_view text) {
    Result<void> scanned = Scan(text);
    if (!scanned) return scanned;
    const TapeKind root = tokens_[0].kind;
    if (root != TapeKind::Object && root != TapeKind::Null) {
        return Error{"top-level JSON value is not an object"};
    }
    return {};
}

uint32_t JsonTape::Find(uint32_t object, std::string_view key) const {
    if (object == kNone || tokens_[object].kind != TapeKind::Object) return kNone;
    uint32_t found = kNone;
    for (uint32_t k = First(object); k != kNone; k = NextMember(object, k)) {
        if (StringEquals(k, key)) found = k + 1;
    }
    return found;
}

uint32_t JsonTape::FindKind(uint32_t object, std::string_view key, TapeKind kind) const {
    const uint32_t value = Find(object, key);
    return value != kNone && tokens_[value].kind == kind ? value : kNone;
}

std::string_view JsonTape::String(uint32_t i, std::string& scratch) const {
    if (tokens_[i].flags & kPlain) return Raw(i);
    scratch.clear();
    DecodeStringText(Raw(i), scratch);
    return scratch;
}

bool JsonTape::StringEquals(uint32_t i, std::string_view text) const {
    if (tokens_[i].flags & kPlain) return Raw(i) == text;
    // A \u escape shrinks to one byte at least, an invalid byte grows to three.
    const size_t raw = Raw(i).size();
    if (text.size() * 6 < raw || text.size() > raw * 3) return false;
    std::string scratch;
    return String(i, scratch) == text;
}

double JsonTape::Number(uint32_t i) const {
    const TapeToken& t = tokens_[i];
    if (t.count != kNone) return numbers_[t.count];
    const std::string_view raw = Raw(i);
    const bool negative = raw[0] == '-';
    int64_t whole = 0;
    for (size_t k = negative ? 1 : 0; k < raw.size(); ++k) whole = whole * 10 + (raw[k] - '0');
    const auto d = static_cast<double>(whole);
    return negative ? -d : d;
}

}  // namespace tavro
