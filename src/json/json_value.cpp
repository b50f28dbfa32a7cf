// JsonObject's sorted member list and the value helpers.
#include <algorithm>

#include "json/json.hpp"

namespace tavro {

namespace {
const JsonValue kNull;
}

size_t JsonObject::LowerBound(std::string_view key) const {
    auto it = std::lower_bound(members_.begin(), members_.end(), key,
                               [](const JsonMember& m, std::string_view k) { return m.key < k; });
    return static_cast<size_t>(it - members_.begin());
}

JsonValue* JsonObject::Find(std::string_view key) {
    size_t i = LowerBound(key);
    return i < members_.size() && members_[i].key == key ? &members_[i].value : nullptr;
}

const JsonValue* JsonObject::Find(std::string_view key) const {
    size_t i = LowerBound(key);
    return i < members_.size() && members_[i].key == key ? &members_[i].value : nullptr;
}

const JsonValue& JsonObject::Get(std::string_view key) const {
    const JsonValue* v = Find(key);
    return v ? *v : kNull;
}

const std::string* JsonObject::GetString(std::string_view key) const {
    const JsonValue* v = Find(key);
    return v ? v->AsString() : nullptr;
}

std::string* JsonObject::GetString(std::string_view key) {
    JsonValue* v = Find(key);
    return v ? v->AsString() : nullptr;
}

bool JsonObject::GetBool(std::string_view key) const {
    const JsonValue* v = Find(key);
    const bool* b = v ? v->AsBool() : nullptr;
    return b && *b;
}

std::optional<double> JsonObject::GetNumber(std::string_view key) const {
    const JsonValue* v = Find(key);
    const double* d = v ? v->AsNumber() : nullptr;
    if (!d) return std::nullopt;
    return *d;
}

JsonArray* JsonObject::GetArray(std::string_view key) {
    JsonValue* v = Find(key);
    return v ? v->AsArray() : nullptr;
}

const JsonArray* JsonObject::GetArray(std::string_view key) const {
    const JsonValue* v = Find(key);
    return v ? v->AsArray() : nullptr;
}

JsonObject* JsonObject::GetObject(std::string_view key) {
    JsonValue* v = Find(key);
    return v ? v->AsObject() : nullptr;
}

const JsonObject* JsonObject::GetObject(std::string_view key) const {
    const JsonValue* v = Find(key);
    return v ? v->AsObject() : nullptr;
}

JsonValue& JsonObject::Set(std::string_view key, JsonValue value) {
    size_t i = LowerBound(key);
    if (i < members_.size() && members_[i].key == key) {
        members_[i].value = std::move(value);
    } else {
        members_.insert(members_.begin() + static_cast<std::ptrdiff_t>(i),
                        JsonMember{std::string(key), std::move(value)});
    }
    return members_[i].value;
}

bool JsonObject::Erase(std::string_view key) {
    size_t i = LowerBound(key);
    if (i >= members_.size() || members_[i].key != key) return false;
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
}

void JsonObject::AppendUnsorted(std::string key, JsonValue value) {
    // Objects of the relay's documents have a handful of members: one allocation for them.
    if (members_.empty()) members_.reserve(8);
    members_.push_back(JsonMember{std::move(key), std::move(value)});
}

void JsonObject::SortAndDedupe() {
    auto less = [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; };
    bool strictly_increasing = true;
    for (size_t i = 1; i < members_.size(); ++i) {
        if (!(members_[i - 1].key < members_[i].key)) {
            strictly_increasing = false;
            break;
        }
    }
    if (strictly_increasing) return;
    std::stable_sort(members_.begin(), members_.end(), less);
    // Of equal keys the last one read wins: keep the last of each run.
    size_t out = 0;
    for (size_t i = 0; i < members_.size(); ++i) {
        if (i + 1 < members_.size() && members_[i].key == members_[i + 1].key) continue;
        if (out != i) members_[out] = std::move(members_[i]);
        ++out;
    }
    members_.resize(out);
}

bool JsonValue::operator==(const JsonValue& other) const {
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case JsonKind::Null: return true;
        case JsonKind::Bool: return *AsBool() == *other.AsBool();
        case JsonKind::Number: return *AsNumber() == *other.AsNumber();
        case JsonKind::String: return *AsString() == *other.AsString();
        case JsonKind::Array: return *AsArray() == *other.AsArray();
        case JsonKind::Object: {
            const JsonObject& a = *AsObject();
            const JsonObject& b = *other.AsObject();
            if (a.size() != b.size()) return false;
            return std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
                return x.key == y.key && x.value == y.value;
            });
        }
    }
    return false;
}

std::string ErrorReplyBody(std::string_view message, std::string_view type) {
    std::string out = R"({"error":{"message":)";
    AppendJsonString(out, message);
    out += R"(,"type":)";
    AppendJsonString(out, type);
    out += "}}";
    return out;
}

}  // namespace tavro
