#pragma once
// The JSON document model every rewriting step works on, and its one text form.
//
// Decoding accepts exactly RFC 8259 (10000 levels at most), reads every number as a
// double, keeps the last of repeated keys and turns invalid UTF-8 and lone surrogates into
// U+FFFD. Writing is compact, members sorted by key bytes, with HTML-safe escapes and the
// shortest number form that reads back as the same double.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace tavro {

class JsonValue;
struct JsonMember;
using JsonArray = std::vector<JsonValue>;

// Members kept sorted by key bytes, each key once, so that writing is one pass and a
// lookup is a binary search.
// The operations that touch the member list are defined after JsonMember: in C++20 the
// vector's members are constexpr, and clang instantiates them where they are first used,
// which must not happen while JsonMember is still incomplete.
class JsonObject {
  public:
    JsonObject() = default;
    JsonObject(const JsonObject& other);
    JsonObject(JsonObject&& other) noexcept;
    JsonObject& operator=(const JsonObject& other);
    JsonObject& operator=(JsonObject&& other) noexcept;
    ~JsonObject();

    size_t size() const;
    bool empty() const;
    auto begin();
    auto end();
    auto begin() const;
    auto end() const;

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

    // Decoding appends unsorted and sorts once when the object closes.
    void AppendUnsorted(std::string key, JsonValue value);
    void SortAndDedupe();

  private:
    size_t LowerBound(std::string_view key) const;

    std::vector<JsonMember> members_;
};

enum class JsonKind { Null, Bool, Number, String, Array, Object };

class JsonValue {
  public:
    JsonValue() = default;
    JsonValue(std::nullptr_t) {}
    JsonValue(bool b) : v_(b) {}
    template <typename N,
              std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>, int> = 0>
    JsonValue(N n) : v_(static_cast<double>(n)) {}
    JsonValue(const char* s) : v_(std::string(s)) {}
    JsonValue(std::string_view s) : v_(std::string(s)) {}
    JsonValue(std::string s) : v_(std::move(s)) {}
    JsonValue(JsonArray a) : v_(std::move(a)) {}
    JsonValue(JsonObject o) : v_(std::move(o)) {}

    JsonKind kind() const { return static_cast<JsonKind>(v_.index()); }
    bool IsNull() const { return kind() == JsonKind::Null; }
    bool IsBool() const { return kind() == JsonKind::Bool; }
    bool IsNumber() const { return kind() == JsonKind::Number; }
    bool IsString() const { return kind() == JsonKind::String; }
    bool IsArray() const { return kind() == JsonKind::Array; }
    bool IsObject() const { return kind() == JsonKind::Object; }

    // Pointers of the expected kind, or nullptr.
    const bool* AsBool() const { return std::get_if<bool>(&v_); }
    const double* AsNumber() const { return std::get_if<double>(&v_); }
    std::string* AsString() { return std::get_if<std::string>(&v_); }
    const std::string* AsString() const { return std::get_if<std::string>(&v_); }
    JsonArray* AsArray() { return std::get_if<JsonArray>(&v_); }
    const JsonArray* AsArray() const { return std::get_if<JsonArray>(&v_); }
    JsonObject* AsObject() { return std::get_if<JsonObject>(&v_); }
    const JsonObject* AsObject() const { return std::get_if<JsonObject>(&v_); }

    bool operator==(const JsonValue& other) const;

  private:
    std::variant<std::monostate, bool, double, std::string, JsonArray, JsonObject> v_;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

inline JsonObject::JsonObject(const JsonObject& other) = default;
inline JsonObject::JsonObject(JsonObject&& other) noexcept = default;
inline JsonObject& JsonObject::operator=(const JsonObject& other) = default;
inline JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;
inline JsonObject::~JsonObject() = default;
inline size_t JsonObject::size() const { return members_.size(); }
inline bool JsonObject::empty() const { return members_.empty(); }
inline auto JsonObject::begin() { return members_.begin(); }
inline auto JsonObject::end() { return members_.end(); }
inline auto JsonObject::begin() const { return members_.begin(); }
inline auto JsonObject::end() const { return members_.end(); }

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
