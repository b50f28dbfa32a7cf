// Text to tree: one pass over the bytes with an explicit stack, so that 10000 levels of
// nesting cost no recursion. The elements and members of open containers wait on two
// stacks of the decoder; a container gets its storage, at its exact size, when it closes.
#include <fmt/format.h>
#include <sys/mman.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <new>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"
#include "json/json_bytes.hpp"

namespace tavro {

namespace {

constexpr int kMaxDepth = 10000;

// Objects up to this many members are put in order as they close, without a sort call.
constexpr size_t kSmallObject = 32;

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
template <typename T>
class SmallStack {
  public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T& back() { return size_ <= kInline ? inline_[size_ - 1] : spill_.back(); }
    void push_back(const T& v) {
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
    T inline_[kInline];
    std::vector<T> spill_;
    size_t size_ = 0;
};

// The items of all open containers, innermost last, in segments that never move. The first
// segment lives inside the decoder; further ones double up to kMaxBytes. A closing
// container moves its items out in order and frees each segment it empties right away
// (from kMapBytes on they are mapped directly, so the memory goes back to the system at
// once): a large array is held about once, not twice, while it moves to its exact size.
template <typename T, size_t kInlineBytes>
class OpenItems {
  public:
    OpenItems() : base_(InlineData()), top_(base_), limit_(base_ + kInlineCount) {}
    OpenItems(const OpenItems&) = delete;
    OpenItems& operator=(const OpenItems&) = delete;
    ~OpenItems() {
        std::destroy(base_, top_);
        for (const Segment& s : below_) std::destroy(s.data, s.data + s.capacity);
        Free(Current());
        for (const Segment& s : below_) Free(s);
        Free(spare_);
    }

    size_t size() const { return base_index_ + static_cast<size_t>(top_ - base_); }
    T& back() { return top_[-1]; }
    // The items from index `start` on when they lie in one segment, else null.
    T* Contiguous(size_t start) {
        return start >= base_index_ ? base_ + (start - base_index_) : nullptr;
    }

    template <typename... Args>
    void emplace_back(Args&&... args) {
        if (top_ == limit_) NextSegment();
        new (top_) T{std::forward<Args>(args)...};
        ++top_;
    }

    // Hands the items from index `start` on, in order, to take(first, last), one run per
    // segment, and drops them.
    template <typename F>
    void MoveOut(size_t start, F&& take) {
        if (start >= base_index_) {
            T* first = base_ + (start - base_index_);
            take(first, top_);
            std::destroy(first, top_);
            top_ = first;
        } else {
            size_t k = below_.size() - 1;
            while (below_[k].first > start) --k;
            const Segment bottom = below_[k];
            T* first = bottom.data + (start - bottom.first);
            take(first, bottom.data + bottom.capacity);
            std::destroy(first, bottom.data + bottom.capacity);
            for (size_t j = k + 1; j < below_.size(); ++j) {
                const Segment& s = below_[j];
                take(s.data, s.data + s.capacity);
                std::destroy(s.data, s.data + s.capacity);
                Drop(s);
            }
            take(base_, top_);
            std::destroy(base_, top_);
            Drop(Current());
            below_.resize(k);
            base_ = bottom.data;
            limit_ = bottom.data + bottom.capacity;
            base_index_ = bottom.first;
            top_ = first;
        }
        // back() reads the item below top_: an emptied segment gives way to the full one
        // below it.
        if (top_ == base_ && !below_.empty()) {
            Drop(Current());
            const Segment s = below_.back();
            below_.pop_back();
            base_ = s.data;
            limit_ = top_ = s.data + s.capacity;
            base_index_ = s.first;
        }
    }

  private:
    struct Segment {
        T* data = nullptr;
        size_t capacity = 0;
        size_t first = 0;  // index of data[0]
    };

    static constexpr size_t kInlineCount = kInlineBytes / sizeof(T);
    static constexpr size_t kMaxBytes = size_t{1} << 20;
    static constexpr size_t kMapBytes = size_t{64} << 10;

    T* InlineData() { return reinterpret_cast<T*>(inline_); }
    Segment Current() const { return {base_, static_cast<size_t>(limit_ - base_), base_index_}; }

    void NextSegment() {
        const Segment full = Current();
        below_.push_back(full);
        Segment next = spare_;
        spare_ = Segment{};
        if (next.data == nullptr) {
            next.capacity = std::min(full.capacity * 2, kMaxBytes / sizeof(T));
            next.data = Allocate(next.capacity);
        }
        base_ = top_ = next.data;
        limit_ = next.data + next.capacity;
        base_index_ = full.first + full.capacity;
    }

    // Keeps one emptied segment for the next growth and frees the others.
    void Drop(const Segment& s) {
        if (s.data == InlineData()) return;
        if (spare_.data == nullptr) {
            spare_ = Segment{s.data, s.capacity, 0};
        } else {
            Free(s);
        }
    }

    static T* Allocate(size_t count) {
        const size_t bytes = count * sizeof(T);
        if (bytes < kMapBytes) return static_cast<T*>(::operator new(bytes));
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    void Free(const Segment& s) {
        if (s.data == nullptr || s.data == InlineData()) return;
        const size_t bytes = s.capacity * sizeof(T);
        if (bytes < kMapBytes) {
            ::operator delete(s.data);
        } else {
            munmap(s.data, bytes);
        }
    }

    alignas(T) unsigned char inline_[kInlineCount * sizeof(T)];
    T* base_;   // the current segment
    T* top_;    // its first free item
    T* limit_;  // its end
    size_t base_index_ = 0;
    std::vector<Segment> below_;  // the full segments under the current one, bottom first
    Segment spare_;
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

    bool ParseDocument(JsonValue& root) {
        SkipSpace();
        if (p_ == end_) return Fail("unexpected end of JSON input");
        for (;;) {
            // Parse one value; containers open a new level.
            SkipSpace();
            if (p_ == end_) return Fail("unexpected end of JSON input");
            JsonValue value;
            switch (*p_) {
                case '{': {
                    ++p_;
                    if (static_cast<int>(frames_.size()) >= kMaxDepth) {
                        return Fail("exceeded max depth");
                    }
                    SkipSpace();
                    if (p_ < end_ && *p_ == '}') {
                        ++p_;
                        value = JsonObject();
                        break;
                    }
                    frames_.push_back({members_.size(), true});
                    if (!BeginMember()) return false;
                    continue;
                }
                case '[': {
                    ++p_;
                    if (static_cast<int>(frames_.size()) >= kMaxDepth) {
                        return Fail("exceeded max depth");
                    }
                    SkipSpace();
                    if (p_ < end_ && *p_ == ']') {
                        ++p_;
                        value = JsonArray();
                        break;
                    }
                    frames_.push_back({values_.size(), false});
                    continue;
                }
                case '"':
                    if (!ParseStringValue(value)) return false;
                    break;
                case 't':
                    if (!Literal("true")) return false;
                    value = true;
                    break;
                case 'f':
                    if (!Literal("false")) return false;
                    value = false;
                    break;
                case 'n':
                    if (!Literal("null")) return false;
                    break;
                default: {
                    double d;
                    if (!ParseNumber(d)) return false;
                    value = d;
                    break;
                }
            }

            // A value is complete: it joins its container, and containers close until one
            // wants another element.
            for (;;) {
                if (frames_.empty()) {
                    SkipSpace();
                    if (p_ != end_) return Fail("invalid character after top-level value");
                    root = std::move(value);
                    return true;
                }
                const Frame top = frames_.back();
                if (top.object) {
                    members_.back().value = std::move(value);
                } else {
                    values_.emplace_back(std::move(value));
                }
                SkipSpace();
                if (p_ == end_) return Fail("unexpected end of JSON input");
                if (top.object) {
                    if (*p_ == ',') {
                        ++p_;
                        if (!BeginMember()) return false;
                        break;
                    }
                    if (*p_ == '}') {
                        ++p_;
                        value = CloseObject(top.start);
                        frames_.pop_back();
                        continue;
                    }
                    return Fail("invalid character after object member");
                }
                if (*p_ == ',') {
                    ++p_;
                    break;
                }
                if (*p_ == ']') {
                    ++p_;
                    value = CloseArray(top.start);
                    frames_.pop_back();
                    continue;
                }
                return Fail("invalid character after array element");
            }
        }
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
