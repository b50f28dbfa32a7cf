// Text to tree: one pass over the bytes with an explicit stack, so that 10000 levels of
// nesting cost no recursion.
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"

namespace tavro {

namespace {

constexpr int kMaxDepth = 10000;

constexpr char kReplacement[] = "\xEF\xBF\xBD";

// True for bytes a string can copy without a closer look: printable ASCII other than the
// quotation mark and the backslash.
struct PlainTable {
    bool plain[256] = {};
    constexpr PlainTable() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable kPlain;

// The open containers, innermost last; most documents never leave the inline part.
class SmallStack {
  public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    JsonValue* back() const { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
    void push_back(JsonValue* v) {
        if (size_ < kInline) {
            inline_[size_] = v;
        } else {
            spill_.push_back(v);
        }
        ++size_;
    }
    void pop_back() {
        if (size_ > kInline) spill_.pop_back();
        --size_;
    }

  private:
    static constexpr size_t kInline = 32;
    JsonValue* inline_[kInline];
    std::vector<JsonValue*> spill_;
    size_t size_ = 0;
};

class Decoder {
  public:
    explicit Decoder(std::string_view text)
        : begin_(reinterpret_cast<const unsigned char*>(text.data())),
          p_(begin_),
          end_(begin_ + text.size()) {}

    Result<JsonValue> Run() {
        JsonValue root;
        if (!ParseDocument(root)) return Error{error_};
        return root;
    }

  private:
    bool Fail(std::string_view what) {
        if (error_.empty()) error_ = fmt::format("{} at offset {}", what, p_ - begin_);
        return false;
    }

    void SkipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool ParseDocument(JsonValue& root) {
        SkipSpace();
        if (p_ == end_) return Fail("unexpected end of JSON input");
        JsonValue* slot = &root;
        SmallStack stack;
        for (;;) {
            // Parse one value into *slot; containers open a new level.
            SkipSpace();
            if (p_ == end_) return Fail("unexpected end of JSON input");
            bool opened = false;
            switch (*p_) {
                case '{': {
                    ++p_;
                    if (static_cast<int>(stack.size()) >= kMaxDepth) {
                        return Fail("exceeded max depth");
                    }
                    *slot = JsonObject();
                    stack.push_back(slot);
                    SkipSpace();
                    if (p_ < end_ && *p_ == '}') {
                        ++p_;
                        stack.pop_back();
                        break;
                    }
                    if (!BeginMember(slot->AsObject(), slot)) return false;
                    opened = true;
                    break;
                }
                case '[': {
                    ++p_;
                    if (static_cast<int>(stack.size()) >= kMaxDepth) {
                        return Fail("exceeded max depth");
                    }
                    *slot = JsonArray();
                    stack.push_back(slot);
                    SkipSpace();
                    if (p_ < end_ && *p_ == ']') {
                        ++p_;
                        stack.pop_back();
                        break;
                    }
                    JsonArray* array = slot->AsArray();
                    array->emplace_back();
                    slot = &array->back();
                    opened = true;
                    break;
                }
                case '"': {
                    std::string s;
                    if (!ParseString(s)) return false;
                    *slot = std::move(s);
                    break;
                }
                case 't':
                    if (!Literal("true")) return false;
                    *slot = true;
                    break;
                case 'f':
                    if (!Literal("false")) return false;
                    *slot = false;
                    break;
                case 'n':
                    if (!Literal("null")) return false;
                    *slot = nullptr;
                    break;
                default: {
                    double d;
                    if (!ParseNumber(d)) return false;
                    *slot = d;
                    break;
                }
            }
            if (opened) continue;

            // A value is complete: close containers until one wants another element.
            for (;;) {
                if (stack.empty()) {
                    SkipSpace();
                    if (p_ != end_) return Fail("invalid character after top-level value");
                    return true;
                }
                JsonValue* top = stack.back();
                SkipSpace();
                if (p_ == end_) return Fail("unexpected end of JSON input");
                if (JsonObject* object = top->AsObject()) {
                    if (*p_ == ',') {
                        ++p_;
                        if (!BeginMember(object, slot)) return false;
                        break;
                    }
                    if (*p_ == '}') {
                        ++p_;
                        object->SortAndDedupe();
                        stack.pop_back();
                        continue;
                    }
                    return Fail("invalid character after object member");
                }
                JsonArray* array = top->AsArray();
                if (*p_ == ',') {
                    ++p_;
                    array->emplace_back();
                    slot = &array->back();
                    break;
                }
                if (*p_ == ']') {
                    ++p_;
                    stack.pop_back();
                    continue;
                }
                return Fail("invalid character after array element");
            }
        }
    }

    // Reads `"key":` and appends a member whose value slot becomes *slot. The slot stays
    // valid while the member is open: nothing else is appended to this object meanwhile.
    bool BeginMember(JsonObject* object, JsonValue*& slot) {
        SkipSpace();
        if (p_ == end_) return Fail("unexpected end of JSON input");
        if (*p_ != '"') return Fail("invalid character looking for beginning of object key");
        std::string key;
        if (!ParseString(key)) return false;
        SkipSpace();
        if (p_ == end_) return Fail("unexpected end of JSON input");
        if (*p_ != ':') return Fail("invalid character after object key");
        ++p_;
        object->AppendUnsorted(std::move(key), JsonValue());
        slot = &(object->end() - 1)->value;
        return true;
    }

    bool Literal(std::string_view word) {
        size_t left = static_cast<size_t>(end_ - p_);
        size_t n = std::min(left, word.size());
        if (std::memcmp(p_, word.data(), n) != 0) return Fail("invalid literal");
        if (n < word.size()) {
            p_ = end_;
            return Fail("unexpected end of JSON input");
        }
        p_ += word.size();
        return true;
    }

    static bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

    bool ParseNumber(double& out) {
        const unsigned char* start = p_;
        if (p_ < end_ && *p_ == '-') ++p_;
        if (p_ == end_) return Fail("unexpected end of JSON input");
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && IsDigit(*p_)) ++p_;
        } else {
            return Fail("invalid character looking for beginning of value");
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
        const char* first = reinterpret_cast<const char*>(start);
        const char* last = reinterpret_cast<const char*>(p_);
        auto [ptr, ec] = std::from_chars(first, last, out);
        if (ec == std::errc() && ptr == last) return true;
        if (ec == std::errc::result_out_of_range) {
            // from_chars reports both ends of the range alike; strtod tells them apart.
            std::string copy(first, last);
            errno = 0;
            double v = std::strtod(copy.c_str(), nullptr);
            if (std::isinf(v)) {
                p_ = start;
                return Fail(fmt::format("number {} out of range", copy));
            }
            out = v;  // too small: zero (or the nearest subnormal)
            return true;
        }
        p_ = start;
        return Fail("invalid number");
    }

    // Four hexadecimal digits at q (which may be past the end); -1 when they are not there.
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

    bool ParseString(std::string& out) {
        ++p_;  // opening quotation mark
        const unsigned char* run = p_;
        for (;;) {
            while (p_ < end_ && kPlain.plain[*p_]) ++p_;
            out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
            if (p_ == end_) return Fail("unexpected end of JSON input");
            unsigned char c = *p_;
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return Fail("invalid control character in string literal");
            if (c == '\\') {
                if (!ParseEscape(out)) return false;
            } else {
                size_t len = ValidUtf8Length(p_, end_);
                if (len == 0) {
                    out += kReplacement;
                    ++p_;
                } else {
                    out.append(reinterpret_cast<const char*>(p_), len);
                    p_ += len;
                }
            }
            run = p_;
        }
    }

    bool ParseEscape(std::string& out) {
        ++p_;  // backslash
        if (p_ == end_) return Fail("unexpected end of JSON input");
        unsigned char c = *p_++;
        switch (c) {
            case '"': out += '"'; return true;
            case '\\': out += '\\'; return true;
            case '/': out += '/'; return true;
            case 'b': out += '\b'; return true;
            case 'f': out += '\f'; return true;
            case 'n': out += '\n'; return true;
            case 'r': out += '\r'; return true;
            case 't': out += '\t'; return true;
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
        p_ += 4;
        if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs only with a directly following \u low surrogate; the
            // following escape is otherwise left to be read on its own.
            if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                int low = ReadHex4(p_ + 2);
                if (low >= 0xDC00 && low < 0xE000) {
                    p_ += 6;
                    AppendUtf8(out, 0x10000 + ((static_cast<uint32_t>(cp) - 0xD800) << 10) +
                                        (static_cast<uint32_t>(low) - 0xDC00));
                    return true;
                }
            }
            out += kReplacement;
            return true;
        }
        if (cp >= 0xDC00 && cp < 0xE000) {
            out += kReplacement;
            return true;
        }
        AppendUtf8(out, static_cast<uint32_t>(cp));
        return true;
    }

    const unsigned char* begin_;
    const unsigned char* p_;
    const unsigned char* end_;
    std::string error_;
};

}  // namespace

Result<JsonValue> DecodeJson(std::string_view text) { return Decoder(text).Run(); }

Result<JsonValue> DecodeJsonObject(std::string_view text) {
    Result<JsonValue> value = DecodeJson(text);
    if (!value) return value;
    if (!value->IsObject() && !value->IsNull()) {
        return Error{"top-level JSON value is not an object"};
    }
    return value;
}

}  // namespace tavro
