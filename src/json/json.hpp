#pragma once
// The JSON document model every rewriting step works on, and its one text form.
//
// Decoding accepts exactly RFC 8259 (10000 levels at most), reads every number as a
// double, keeps the last of repeated keys and turns invalid UTF-8 and lone surrogates into
// U+FFFD. Writing is compact, members sorted by key bytes, with HTML-safe escapes and the
// shortest number form that reads back as the same double.
//
// A value takes 16 bytes: a kind and either the scalar itself, a pointer to its text or
// array on the heap (null for the empty one, so that "" and [] allocate nothing), or the
// object's one pointer. Bodies of many small values thus cost a few times their size, not
// dozens.
#include <bit>
#include <compare>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tavro {

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;

// A member name in 16 bytes: up to 15 bytes in place, longer names on the heap.
class JsonKey {
  public:
    JsonKey() noexcept = default;
    explicit JsonKey(std::string_view text);
    JsonKey(const JsonKey& other) : JsonKey(other.view()) {}
    JsonKey(JsonKey&& other) noexcept {
        words_[0] = other.words_[0];
        words_[1] = other.words_[1];
        other.words_[1] = 0;
    }
    JsonKey& operator=(const JsonKey& other) { return *this = JsonKey(other); }
    JsonKey& operator=(JsonKey&& other) noexcept {
        if (this != &other) {
            FreeHeap();
            words_[0] = other.words_[0];
            words_[1] = other.words_[1];
            other.words_[1] = 0;
        }
        return *this;
    }
    ~JsonKey() { FreeHeap(); }

    std::string_view view() const {
        const unsigned char tag = Tag();
        if (tag <= kInline) return {Chars(), tag};
        return {reinterpret_cast<const char*>(words_[0]), words_[1] & kSizeMask};
    }
    operator std::string_view() const { return view(); }
    size_t size() const { return view().size(); }
    bool empty() const { return view().empty(); }

    friend bool operator==(const JsonKey& a, const JsonKey& b) { return a.view() == b.view(); }
    friend bool operator==(const JsonKey& a, std::string_view b) { return a.view() == b; }
    friend auto operator<=>(const JsonKey& a, const JsonKey& b) { return a.view() <=> b.view(); }
    friend auto operator<=>(const JsonKey& a, std::string_view b) { return a.view() <=> b; }

  private:
    // The last byte is the inline length (0..15) or, above that, the mark of a heap name,
    // whose size then fills the rest of the second word.
    static_assert(std::endian::native == std::endian::little, "the mark is the top byte");
    static constexpr unsigned char kInline = 15;
    static constexpr uint64_t kHeapMark = uint64_t{0x80} << 56;
    static constexpr uint64_t kSizeMask = (uint64_t{1} << 56) - 1;

    unsigned char Tag() const { return static_cast<unsigned char>(words_[1] >> 56); }
    const char* Chars() const { return reinterpret_cast<const char*>(words_); }
    char* Chars() { return reinterpret_cast<char*>(words_); }
    void FreeHeap() {
        if (Tag() > kInline) delete[] reinterpret_cast<char*>(words_[0]);
    }

    uint64_t words_[2] = {0, 0};  // the empty name
};

// Members kept sorted by key bytes, each key once, so that writing is one pass and a
// lookup is a binary search. The members live in one allocation behind a size and a
// capacity; an object without members allocates nothing.
class JsonObject {
  public:
    JsonObject() noexcept = default;
    JsonObject(const JsonObject& other);
    JsonObject(JsonObject&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    JsonObject& operator=(const JsonObject& other);
    JsonObject& operator=(JsonObject&& other) noexcept;
    ~JsonObject() {
        if (block_ != nullptr) Free();
    }

    size_t size() const { return block_ ? block_->size : 0; }
    bool empty() const { return size() == 0; }
    JsonMember* begin();
    JsonMember* end();
    const JsonMember* begin() const;
    const JsonMember* end() const;

    bool Contains(std::string_view key) const { return Find(key) != nullptr; }
    JsonValue* Find(std::string_view key);
    const JsonValue* Find(std::string_view key) const;
    // The member's value, or null when it is missing.
    const JsonValue& Get(std::string_view key) const;

    // Reads with a kind check: a member of another kind counts as missing.
    const std::string* GetString(std::string_view key) const;
    std::string* GetString(std::string_view key);
    bool GetBool(std::string_view key) const;
    std::optional<double> GetNumber(std::string_view key) const;
    JsonArray* GetArray(std::string_view key);
    const JsonArray* GetArray(std::string_view key) const;
    JsonObject* GetObject(std::string_view key);
    const JsonObject* GetObject(std::string_view key) const;

    // Inserts or replaces; returns the stored value.
    JsonValue& Set(std::string_view key, JsonValue value);
    bool Erase(std::string_view key);

    // Room for `count` members in all, so that appending up to them allocates nothing.
    void reserve(size_t count);
    // Decoding appends unsorted and sorts once when the object closes.
    void AppendUnsorted(std::string_view key, JsonValue value);
    void AppendUnsorted(JsonKey&& key, JsonValue&& value);
    void SortAndDedupe();

  private:
    friend class JsonValue;
    // The members follow the header in the same allocation. 32-bit counts keep the header
    // at 8 bytes: an object of one member is then a 48-byte heap block.
    struct Block {
        uint32_t size;
        uint32_t capacity;
    };

    JsonMember* Members() const;
    size_t LowerBound(std::string_view key) const;
    // Makes room for one more member.
    void Grow();
    void Reallocate(size_t capacity);
    // Frees the block; member values must not hold containers any more.
    void FreeBlock() noexcept;
    void Free() noexcept;

    Block* block_ = nullptr;
};

enum class JsonKind : uint8_t { Null, Bool, Number, String, Array, Object };

class JsonValue {
  public:
    constexpr JsonValue() noexcept : number_(0) {}
    constexpr JsonValue(std::nullptr_t) noexcept : number_(0) {}
    JsonValue(bool b) noexcept : kind_(JsonKind::Bool), bool_(b) {}
    template <typename N,
              std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>, int> = 0>
    JsonValue(N n) noexcept : kind_(JsonKind::Number), number_(static_cast<double>(n)) {}
    JsonValue(const char* s) : JsonValue(std::string_view(s)) {}
    JsonValue(std::string_view s)
        : kind_(JsonKind::String), string_(s.empty() ? nullptr : new std::string(s)) {}
    JsonValue(std::string s)
        : kind_(JsonKind::String), string_(s.empty() ? nullptr : new std::string(std::move(s))) {}
    JsonValue(JsonArray a)
        : kind_(JsonKind::Array), array_(a.empty() ? nullptr : new JsonArray(std::move(a))) {}
    JsonValue(JsonObject o) noexcept : kind_(JsonKind::Object), object_(std::move(o)) {}

    JsonValue(const JsonValue& other);
    JsonValue(JsonValue&& other) noexcept { Take(other); }
    JsonValue& operator=(const JsonValue& other) {
        if (this != &other) *this = JsonValue(other);
        return *this;
    }
    JsonValue& operator=(JsonValue&& other) noexcept {
        if (this == &other) return *this;
        if (kind_ < JsonKind::String) {
            Take(other);  // nothing to free (and a scalar cannot hold `other`)
        } else {
            // `other` may live inside the old value: it is taken before that is freed.
            JsonValue old(std::move(*this));
            Take(other);
        }
        return *this;
    }
    ~JsonValue() {
        if (kind_ >= JsonKind::String) Release();
    }

    JsonKind kind() const { return kind_; }
    bool IsNull() const { return kind() == JsonKind::Null; }
    bool IsBool() const { return kind() == JsonKind::Bool; }
    bool IsNumber() const { return kind() == JsonKind::Number; }
    bool IsString() const { return kind() == JsonKind::String; }
    bool IsArray() const { return kind() == JsonKind::Array; }
    bool IsObject() const { return kind() == JsonKind::Object; }

    // Pointers of the expected kind, or nullptr. An empty text or array has no storage of
    // its own: the const forms point to a shared empty one, the others create it.
    const bool* AsBool() const { return IsBool() ? &bool_ : nullptr; }
    const double* AsNumber() const { return IsNumber() ? &number_ : nullptr; }
    std::string* AsString() {
        if (!IsString()) return nullptr;
        if (string_ == nullptr) string_ = new std::string();
        return string_;
    }
    const std::string* AsString() const {
        if (!IsString()) return nullptr;
        return string_ ? string_ : EmptyString();
    }
    JsonArray* AsArray() {
        if (!IsArray()) return nullptr;
        if (array_ == nullptr) array_ = new JsonArray();
        return array_;
    }
    const JsonArray* AsArray() const {
        if (!IsArray()) return nullptr;
        return array_ ? array_ : EmptyArray();
    }
    JsonObject* AsObject() { return IsObject() ? &object_ : nullptr; }
    const JsonObject* AsObject() const { return IsObject() ? &object_ : nullptr; }

    bool operator==(const JsonValue& other) const;

  private:
    friend class JsonObject;
    class Teardown;

    static const std::string* EmptyString();
    static const JsonArray* EmptyArray();

    // Moves other's contents into this value, which holds nothing; other becomes null.
    void Take(JsonValue& other) noexcept {
        kind_ = other.kind_;
        switch (kind_) {
            case JsonKind::Null: break;
            case JsonKind::Bool: bool_ = other.bool_; break;
            case JsonKind::Number: number_ = other.number_; break;
            case JsonKind::String: string_ = other.string_; break;
            case JsonKind::Array: array_ = other.array_; break;
            case JsonKind::Object:
                new (&object_) JsonObject(std::move(other.object_));
                other.object_.~JsonObject();
                break;
        }
        other.kind_ = JsonKind::Null;
    }
    // Frees a text, array or object; containers go without recursion (deep documents).
    void Release() noexcept;
    // Frees this array or object, whose children hold no containers any more; it becomes
    // null.
    void FreeContainer() noexcept;
    // Whether this is an array or object with something inside.
    bool HasChildren() const {
        return (kind_ == JsonKind::Array && array_ != nullptr) ||
               (kind_ == JsonKind::Object && object_.block_ != nullptr);
    }

    JsonKind kind_ = JsonKind::Null;
    union {
        bool bool_;
        double number_;
        std::string* string_;
        JsonArray* array_;
        JsonObject object_;
    };
};

static_assert(sizeof(JsonValue) == 16);

struct JsonMember {
    JsonKey key;
    JsonValue value;
};

inline JsonMember* JsonObject::Members() const {
    return block_ ? reinterpret_cast<JsonMember*>(block_ + 1) : nullptr;
}
inline JsonMember* JsonObject::begin() { return Members(); }
inline JsonMember* JsonObject::end() { return Members() + size(); }
inline const JsonMember* JsonObject::begin() const { return Members(); }
inline const JsonMember* JsonObject::end() const { return Members() + size(); }

// A whole body to a document: an object, or a null value for the literal null. Anything
// else, or text that breaks the grammar, is an error with a one-line description.
Result<JsonValue> DecodeJsonObject(std::string_view text);
// Any top-level value (used by tests and tools; the service decodes objects only).
Result<JsonValue> DecodeJson(std::string_view text);

// The compact text; fails only for a number that is not finite.
Result<std::string> EncodeJson(const JsonValue& value);
// Appends the compact text to `out`; false (with `out` partly written) for a number that is
// not finite.
bool AppendJson(std::string& out, const JsonValue& value);
// Appends `text` as a JSON string (quotes included) by the writing rules.
void AppendJsonString(std::string& out, std::string_view text);
// Appends a finite number in its shortest form.
void AppendJsonNumber(std::string& out, double number);

// The value as a log line shows it: texts bare, null and missing values as "<nil>", numbers
// in their shortest general form (1e+06 from a million up), containers as compact JSON.
std::string FormatJsonPlain(const JsonValue* value);

// The text of the one error body: {"error":{"message":…,"type":…}}.
std::string ErrorReplyBody(std::string_view message, std::string_view type);

}  // namespace tavro
