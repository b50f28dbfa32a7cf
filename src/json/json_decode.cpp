// Text to tree: one pass over the bytes with an explicit stack, so that 10000 levels of
// nesting cost no recursion. The elements and members of open containers wait on two
// stacks of the decoder; a container gets its storage, at its exact size, when it closes.
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"
#include "json/json_bytes.hpp"
#include "json/json_stacks.hpp"

namespace tavro {

namespace {

constexpr int kMaxDepth = 10000;

// Objects up to this many members are put in order as they close, without a sort call.
constexpr size_t kSmallObject = 32;

constexpr char kReplacement[] = "\xEF\xBF\xBD";

using json_stacks::OpenItems;
using json_stacks::SmallStack;

// True for bytes a string can copy without a closer look: printable ASCII other than the
// quotation mark and the backslash.
struct PlainTable {
    bool plain[256] = {};
    constexpr PlainTable() {
        for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainTable kPlain;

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
    struct Frame {
        size_t start;  // the container's first item on values_ or members_
        bool object;
    };

    bool Fail(std::string_view what) {
        if (error_.empty()) error_ = fmt::format("{} at offset {}", what, p_ - begin_);
        return false;
    }

    void SkipSpace() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    // Where the decoder stands after a step of the document's loop.
    enum class Step : uint8_t {
        kFailed,
        kValue,     // a value is complete
        kItemNext,  // a container opened, or a comma was read: an item starts next
        kRoot,      // the top-level value is complete
    };

    Step Stop(std::string_view what) {
        Fail(what);
        return Step::kFailed;
    }

    // Value by value: a complete one climbs through the containers it completes, until one
    // wants another item or the document ends.
    bool ParseDocument(JsonValue& root) {
        SkipSpace();
        if (p_ == end_) return Fail("unexpected end of JSON input");
        for (;;) {
            JsonValue value;
            Step step = ReadValue(value);
            while (step == Step::kValue) step = Place(value, root);
            if (step != Step::kItemNext) return step == Step::kRoot;
        }
    }

    // Reads the value that starts here, or opens the container that does.
    Step ReadValue(JsonValue& value) {
        SkipSpace();
        if (p_ == end_) return Stop("unexpected end of JSON input");
        switch (*p_) {
            case '{': return Open<true>(value);
            case '[': return Open<false>(value);
            case '"': return ParseStringValue(value) ? Step::kValue : Step::kFailed;
            case 't':
                if (!Literal("true")) return Step::kFailed;
                value = true;
                return Step::kValue;
            case 'f':
                if (!Literal("false")) return Step::kFailed;
                value = false;
                return Step::kValue;
            case 'n': return Literal("null") ? Step::kValue : Step::kFailed;
            default: {
                double d;
                if (!ParseNumber(d)) return Step::kFailed;
                value = d;
                return Step::kValue;
            }
        }
    }

    // Opens a level for an object or an array; an empty one is a value at once.
    template <bool kObject>
    Step Open(JsonValue& value) {
        ++p_;
        if (static_cast<int>(frames_.size()) >= kMaxDepth) return Stop("exceeded max depth");
        SkipSpace();
        if (p_ < end_ && *p_ == (kObject ? '}' : ']')) {
            ++p_;
            if constexpr (kObject) {
                value = JsonObject();
            } else {
                value = JsonArray();
            }
            return Step::kValue;
        }
        frames_.push_back({kObject ? members_.size() : values_.size(), kObject});
        if (kObject && !BeginMember()) return Step::kFailed;
        return Step::kItemNext;
    }

    // A complete value joins its container, which then either wants another item or closes
    // and is a complete value itself; the top-level value ends the document.
    Step Place(JsonValue& value, JsonValue& root) {
        if (frames_.empty()) {
            SkipSpace();
            if (p_ != end_) return Stop("invalid character after top-level value");
            root = std::move(value);
            return Step::kRoot;
        }
        const Frame top = frames_.back();
        if (top.object) {
            members_.back().value = std::move(value);
        } else {
            values_.emplace_back(std::move(value));
        }
        SkipSpace();
        if (p_ == end_) return Stop("unexpected end of JSON input");
        if (*p_ == ',') {
            ++p_;
            if (top.object && !BeginMember()) return Step::kFailed;
            return Step::kItemNext;
        }
        if (*p_ != (top.object ? '}' : ']')) {
            return Stop(top.object ? "invalid character after object member"
                                   : "invalid character after array element");
        }
        ++p_;
        if (top.object) {
            value = CloseObject(top.start);
        } else {
            value = CloseArray(top.start);
        }
        frames_.pop_back();
        return Step::kValue;
    }

    JsonValue CloseArray(size_t start) {
        JsonArray array;
        array.reserve(values_.size() - start);
        values_.MoveOut(start, [&](JsonValue* first, JsonValue* last) {
            array.insert(array.end(), std::make_move_iterator(first),
                         std::make_move_iterator(last));
        });
        return JsonValue(std::move(array));
    }

    JsonValue CloseObject(size_t start) {
        const size_t count = members_.size() - start;
        JsonObject object;
        object.reserve(count);
        JsonMember* members = members_.Contiguous(start);
        if (members != nullptr && count <= kSmallObject) {
            // The usual object: its members move in key order, sorted by their indexes
            // (stable, so that of repeated keys the last one read stays last).
            uint8_t order[kSmallObject];
            bool repeated = false;
            for (size_t i = 0; i < count; ++i) {
                const std::string_view key = members[i].key.view();
                size_t j = i;
                for (; j > 0; --j) {
                    const int c = members[order[j - 1]].key.view().compare(key);
                    repeated |= c == 0;
                    if (c <= 0) break;
                    order[j] = order[j - 1];
                }
                order[j] = static_cast<uint8_t>(i);
            }
            for (size_t i = 0; i < count; ++i) {
                JsonMember& member = members[order[i]];
                object.AppendUnsorted(std::move(member.key), std::move(member.value));
            }
            members_.MoveOut(start, [](JsonMember*, JsonMember*) {});
            if (repeated) object.SortAndDedupe();
        } else {
            members_.MoveOut(start, [&](JsonMember* first, JsonMember* last) {
                for (; first != last; ++first) {
                    object.AppendUnsorted(std::move(first->key), std::move(first->value));
                }
            });
            object.SortAndDedupe();
        }
        return JsonValue(std::move(object));
    }

    // Reads `"key":` and opens a member whose value comes next.
    bool BeginMember() {
        SkipSpace();
        if (p_ == end_) return Fail("unexpected end of JSON input");
        if (*p_ != '"') return Fail("invalid character looking for beginning of object key");
        JsonKey key;
        if (!ParseKey(key)) return false;
        SkipSpace();
        if (p_ == end_) return Fail("unexpected end of JSON input");
        if (*p_ != ':') return Fail("invalid character after object key");
        ++p_;
        members_.emplace_back(std::move(key), JsonValue());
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
        const unsigned char* digits = p_;
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && IsDigit(*p_)) ++p_;
        } else {
            return Fail("invalid character looking for beginning of value");
        }
        // Whole numbers of up to 15 digits (counts, times, indexes) are exact doubles:
        // read directly, without the general conversion.
        if (p_ - digits <= 15 && (p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E'))) {
            int64_t whole = 0;
            for (const unsigned char* d = digits; d < p_; ++d) whole = whole * 10 + (*d - '0');
            out = static_cast<double>(whole);
            if (digits != start) out = -out;  // -0 too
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

    void SkipPlain() {
        using namespace json_bytes;
        while (end_ - p_ >= 8) {
            const uint64_t w = Load(p_);
            const uint64_t marks = Below(w, 0x20) | (w & kHigh) | Equal(w, '"') | Equal(w, '\\');
            if (marks != 0) {
                p_ += First(marks);
                return;
            }
            p_ += 8;
        }
        while (p_ < end_ && kPlain.plain[*p_]) ++p_;
    }

    // The closing quotation mark of the string whose text starts at `text`, or null. A
    // quotation mark after an odd number of backslashes is part of the text.
    const unsigned char* ClosingQuote(const unsigned char* text) const {
        const unsigned char* q = p_;
        for (;;) {
            q = static_cast<const unsigned char*>(
                std::memchr(q, '"', static_cast<size_t>(end_ - q)));
            if (q == nullptr) return nullptr;
            size_t backslashes = 0;
            while (q - backslashes > text &&
                   q[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') {
                ++backslashes;
            }
            if (backslashes % 2 == 0) return q;
            ++q;
        }
    }

    // A string value. Text without escapes and non-ASCII bytes is copied at its size;
    // other text is decoded into room for its raw length (escapes only shrink).
    bool ParseStringValue(JsonValue& out) {
        const unsigned char* text = ++p_;
        SkipPlain();
        if (p_ < end_ && *p_ == '"') {
            out = std::string_view(reinterpret_cast<const char*>(text),
                                   static_cast<size_t>(p_ - text));
            ++p_;
            return true;
        }
        std::string decoded;
        if (const unsigned char* close = ClosingQuote(text)) {
            decoded.reserve(static_cast<size_t>(close - text));
        }
        decoded.append(reinterpret_cast<const char*>(text), static_cast<size_t>(p_ - text));
        if (!ParseStringRest(decoded)) return false;
        out = std::move(decoded);
        return true;
    }

    bool ParseKey(JsonKey& key) {
        const unsigned char* text = ++p_;
        SkipPlain();
        if (p_ < end_ && *p_ == '"') {
            key = JsonKey(std::string_view(reinterpret_cast<const char*>(text),
                                           static_cast<size_t>(p_ - text)));
            ++p_;
            return true;
        }
        scratch_.assign(reinterpret_cast<const char*>(text), static_cast<size_t>(p_ - text));
        if (!ParseStringRest(scratch_)) return false;
        key = JsonKey(scratch_);
        return true;
    }

    // Decodes the rest of a string, from a byte that is not plain, up to and past its
    // closing quotation mark.
    bool ParseStringRest(std::string& out) {
        for (;;) {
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
            const unsigned char* run = p_;
            SkipPlain();
            out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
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
    std::string scratch_;  // keys with escapes
    SmallStack<Frame> frames_;
    OpenItems<JsonValue, 2048> values_;    // elements of open arrays
    OpenItems<JsonMember, 4096> members_;  // members of open objects, the last one's value
                                           // still to come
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
