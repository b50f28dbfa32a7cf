// Member names, JsonObject's sorted member list, and the value's copy, comparison and
// release.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "json/json.hpp"

namespace tavro {

namespace {
const JsonValue kNull;
const std::string kEmptyString;
const JsonArray kEmptyArray;

// Levels that releasing a document goes down by recursion; deeper containers wait in a list.
constexpr int kRecursionDepth = 64;

// Objects up to this many members are sorted by insertion.
constexpr size_t kInsertionSortLimit = 24;
}  // namespace

// Frees the containers inside a value without recursion beyond kRecursionDepth levels:
// deeper ones are moved to a list and freed from there, so that a document nested 10000
// levels deep does not exhaust the stack.
class JsonValue::Teardown {
  public:
    // Frees everything that the children of `value` hold, leaving them empty.
    void EmptyChildren(JsonValue& value, int depth) {
        // Whatever is not an array is taken for an object here, so `value` must have passed
        // HasChildren. Release and Clear ask first, and Drain only sees values that Clear let
        // through.
        if (value.kind_ == JsonKind::Array) {
            for (JsonValue& element : *value.array_) Clear(element, depth);
        } else {
            for (JsonMember& member : value.object_) Clear(member.value, depth);
        }
    }

    // Frees the array or object `value` with all it holds; it becomes null. Texts and
    // scalars are left to their destructors, which do not recurse.
    void Clear(JsonValue& value, int depth) {
        if (!value.HasChildren()) return;
        // The children of a root are cleared at depth 0, so the levels at depths 0 to 63 go by
        // recursion and a container at depth 64 is moved to the list whole, with its own children
        // untouched.
        if (depth >= kRecursionDepth) {
            deferred_.push_back(std::move(value));
            return;
        }
        // Children go first: when FreeContainer then destroys the elements, their destructors find
        // no nested containers left to go down into.
        EmptyChildren(value, depth + 1);
        value.FreeContainer();
    }

    void Drain() {
        while (!deferred_.empty()) {
            // Moved out and popped before its children are emptied, because that step may push
            // onto deferred_ and reallocate it, which would invalidate a reference to the last
            // element. The depth starts again at 0, so each round gets through up to 65 nested
            // levels: the value and 64 below it.
            JsonValue value = std::move(deferred_.back());
            deferred_.pop_back();
            EmptyChildren(value, 0);
            value.FreeContainer();
        }
    }

  private:
    std::vector<JsonValue> deferred_;
};

const std::string* JsonValue::EmptyString() { return &kEmptyString; }
const JsonArray* JsonValue::EmptyArray() { return &kEmptyArray; }

// Frees what the value owns. For a text, kind_ and string_ stay as they were, so the caller must
// end the value or overwrite it afterwards; a second call would delete the same string again. A
// freed container is left as null.
void JsonValue::Release() noexcept {
    if (kind_ == JsonKind::String) {
        delete string_;
        return;
    }
    if (!HasChildren()) return;
    Teardown teardown;
    teardown.EmptyChildren(*this, 0);
    teardown.Drain();
    FreeContainer();
}

// Expects the children to be emptied already, otherwise the element destructors would recurse
// through them. The object's block is freed before its destructor is called by hand, so the
// destructor meets a null block_.
void JsonValue::FreeContainer() noexcept {
    if (kind_ == JsonKind::Array) {
        delete array_;
    } else {
        object_.FreeBlock();
        object_.~JsonObject();
    }
    kind_ = JsonKind::Null;
}

// Deep copy, recursing once per nesting level through the array and object copies. An empty text
// or array is copied as a null pointer, without an allocation, so code that reads string_ or
// array_ directly must expect null.
JsonValue::JsonValue(const JsonValue& other) : kind_(other.kind_) {
    switch (kind_) {
        case JsonKind::Null: break;
        case JsonKind::Bool: bool_ = other.bool_; break;
        case JsonKind::Number: number_ = other.number_; break;
        case JsonKind::String:
            string_ = other.string_ && !other.string_->empty() ? new std::string(*other.string_)
                                                               : nullptr;
            break;
        case JsonKind::Array:
            array_ =
                other.array_ && !other.array_->empty() ? new JsonArray(*other.array_) : nullptr;
            break;
        case JsonKind::Object: new (&object_) JsonObject(other.object_); break;
    }
}

bool JsonValue::operator==(const JsonValue& other) const {
    if (kind() != other.kind()) return false;
    switch (kind()) {
        case JsonKind::Null: return true;
        case JsonKind::Bool: return *AsBool() == *other.AsBool();
        // Compared as doubles: 0 equals -0, and a NaN makes two values unequal even if one is a
        // copy of the other.
        case JsonKind::Number: return *AsNumber() == *other.AsNumber();
        case JsonKind::String: return *AsString() == *other.AsString();
        case JsonKind::Array: return *AsArray() == *other.AsArray();
        case JsonKind::Object: {
            const JsonObject& a = *AsObject();
            const JsonObject& b = *other.AsObject();
            // The sizes must match before std::equal, which reads as many members from `b` as `a`
            // has. Comparing in step is enough because members are in key order; objects filled by
            // AppendUnsorted need SortAndDedupe first.
            if (a.size() != b.size()) return false;
            return std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
                return x.key == y.key && x.value == y.value;
            });
        }
    }
    return false;
}

JsonKey::JsonKey(std::string_view text) {
    if (text.size() <= kInline) {
        if (!text.empty()) std::memcpy(Chars(), text.data(), text.size());
        // A short name keeps its length in the top byte of words_[1], for example 5 << 56 for a
        // five-byte name. It is or-ed in so that the other bits stay as they are.
        words_[1] |= static_cast<uint64_t>(text.size()) << 56;
        return;
    }
    // A longer name gets its own buffer with no terminating zero, so readers must go by the
    // length. words_[0] holds the address and words_[1] the length together with kHeapMark.
    char* heap = new char[text.size()];
    std::memcpy(heap, text.data(), text.size());
    words_[0] = reinterpret_cast<uint64_t>(heap);
    words_[1] = static_cast<uint64_t>(text.size()) | kHeapMark;
}

JsonObject::JsonObject(const JsonObject& other) {
    if (other.empty()) return;
    JsonObject copy;  // frees what it holds if a copy fails half-way
    copy.reserve(other.size());
    for (const JsonMember& member : other) {
        // Space is reserved above, so end() is raw memory inside the block. The size rises only
        // after a member is built, which means that `copy` destroys exactly the finished ones if
        // the next copy throws. The source order is kept, so no sort is needed.
        new (copy.end()) JsonMember(member);
        ++copy.block_->size;
    }
    block_ = std::exchange(copy.block_, nullptr);
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
    // The copy is complete before the old members are touched: if it throws, this object is
    // unchanged, and `other` may even lie inside it.
    if (this != &other) *this = JsonObject(other);
    return *this;
}

JsonObject& JsonObject::operator=(JsonObject&& other) noexcept {
    // `other` may be a member of this object: it is taken before the old members go.
    Block* taken = std::exchange(other.block_, nullptr);
    // Moving an object onto itself also works: block_ is already null here, nothing is freed, and
    // the same block is put back.
    if (block_ != nullptr) Free();
    block_ = taken;
    return *this;
}

// Clears nested containers through the teardown first, so that FreeBlock only has names, texts and
// scalars left to destroy.
void JsonObject::Free() noexcept {
    JsonValue::Teardown teardown;
    for (JsonMember& member : *this) teardown.Clear(member.value, 0);
    teardown.Drain();
    FreeBlock();
}

// The header and the members share one raw allocation, so the members are destroyed by hand before
// the memory is returned.
void JsonObject::FreeBlock() noexcept {
    if (block_ == nullptr) return;
    std::destroy_n(Members(), block_->size);
    ::operator delete(block_);
    block_ = nullptr;
}

// Moves the members into a new block of exactly `capacity` places, which must not be less than
// size(). The new block is allocated before the old one is touched, so a failed allocation changes
// nothing. Pointers and references to members are invalid afterwards.
void JsonObject::Reallocate(size_t capacity) {
    if (capacity > UINT32_MAX) throw std::length_error("JsonObject: too many members");
    const size_t count = size();
    auto* block =
        static_cast<Block*>(::operator new(sizeof(Block) + capacity * sizeof(JsonMember)));
    block->size = static_cast<uint32_t>(count);
    block->capacity = static_cast<uint32_t>(capacity);
    auto* members = reinterpret_cast<JsonMember*>(block + 1);
    if (count > 0) {
        std::uninitialized_move_n(Members(), count, members);
        std::destroy_n(Members(), count);
    }
    ::operator delete(block_);
    block_ = block;
}

void JsonObject::reserve(size_t count) {
    if (count > (block_ ? block_->capacity : 0)) Reallocate(count);
}

// Doubles the capacity, starting at 4: 4, 8, 16. A run of appends therefore moves each member only
// a few times on average.
void JsonObject::Grow() {
    const size_t capacity = block_ ? block_->capacity : 0;
    Reallocate(std::max<size_t>(4, capacity * 2));
}

// Index of the first member whose key is not less than `key`, or size() if there is none. The
// binary search needs the members in key order, so lookups, Set and Erase must wait until
// SortAndDedupe has run after AppendUnsorted.
size_t JsonObject::LowerBound(std::string_view key) const {
    const JsonMember* it =
        std::lower_bound(begin(), end(), key,
                         [](const JsonMember& m, std::string_view k) { return m.key.view() < k; });
    return static_cast<size_t>(it - begin());
}

JsonValue* JsonObject::Find(std::string_view key) {
    size_t i = LowerBound(key);
    return i < size() && Members()[i].key == key ? &Members()[i].value : nullptr;
}

const JsonValue* JsonObject::Find(std::string_view key) const {
    size_t i = LowerBound(key);
    return i < size() && Members()[i].key == key ? &Members()[i].value : nullptr;
}

// A missing key and a member that holds null look the same to the caller; Find tells them apart.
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

// False also stands for a missing key or a value of another kind, whereas GetNumber returns
// nullopt for these and so keeps them apart from 0.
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

// Replaces the value of an existing key or inserts a new member at its sorted place. The returned
// reference lasts only until members are next moved, by growth, insertion or erasure.
JsonValue& JsonObject::Set(std::string_view key, JsonValue value) {
    const size_t i = LowerBound(key);
    const size_t count = size();
    if (i < count && Members()[i].key == key) {
        Members()[i].value = std::move(value);
        return Members()[i].value;
    }
    JsonKey name(key);  // before growing: `key` may point into this object
    if (count == (block_ ? block_->capacity : 0)) Grow();
    JsonMember* members = Members();
    if (i == count) {
        new (members + count) JsonMember{std::move(name), std::move(value)};
    } else {
        // The place after the last member is raw memory, so the last member is constructed there
        // and only the others are moved by assignment. Inserting b into a, c, d gives i = 1: d is
        // built in place 3, c moves to place 2, and b is assigned to place 1.
        new (members + count) JsonMember(std::move(members[count - 1]));
        std::move_backward(members + i, members + count - 1, members + count);
        members[i].key = std::move(name);
        members[i].value = std::move(value);
    }
    ++block_->size;
    return members[i].value;
}

bool JsonObject::Erase(std::string_view key) {
    const size_t i = LowerBound(key);
    const size_t count = size();
    if (i >= count || Members()[i].key != key) return false;
    JsonMember* members = Members();
    // Closes the gap by moving the later members down one place, which keeps the key order, then
    // destroys the moved-from last one. The capacity stays.
    std::move(members + i + 1, members + count, members + i);
    std::destroy_at(members + count - 1);
    --block_->size;
    return true;
}

void JsonObject::AppendUnsorted(std::string_view key, JsonValue value) {
    AppendUnsorted(JsonKey(key), std::move(value));
}

// Adds at the end without looking for the key, so order and uniqueness are lost until
// SortAndDedupe is called.
void JsonObject::AppendUnsorted(JsonKey&& key, JsonValue&& value) {
    if (size() == (block_ ? block_->capacity : 0)) {
        // `value` may live in this object: it moves out before the old block goes.
        JsonMember pending{std::move(key), std::move(value)};
        Grow();
        new (end()) JsonMember(std::move(pending));
    } else {
        new (end()) JsonMember{std::move(key), std::move(value)};
    }
    ++block_->size;
}

void JsonObject::SortAndDedupe() {
    JsonMember* members = Members();
    const size_t count = size();
    bool strictly_increasing = true;
    for (size_t i = 1; i < count; ++i) {
        if (!(members[i - 1].key < members[i].key)) {
            strictly_increasing = false;
            break;
        }
    }
    // Members already in order without duplicates need no moves. An empty object leaves here too,
    // so block_ is not null when the size is written at the end.
    if (strictly_increasing) return;
    if (count <= kInsertionSortLimit) {
        // Stable too, and without the buffer that stable_sort allocates.
        for (size_t i = 1; i < count; ++i) {
            // Only a strictly smaller key moves forward, so equal keys stay in the order they were
            // appended. The pass that keeps the last of each run depends on this.
            if (!(members[i].key < members[i - 1].key)) continue;
            JsonMember moving = std::move(members[i]);
            size_t j = i;
            do {
                members[j] = std::move(members[j - 1]);
                --j;
            } while (j > 0 && moving.key < members[j - 1].key);
            members[j] = std::move(moving);
        }
    } else {
        std::stable_sort(members, members + count,
                         [](const JsonMember& a, const JsonMember& b) { return a.key < b.key; });
    }
    // Of equal keys the last one read wins: keep the last of each run.
    size_t out = 0;
    // With a, b, b the first b is skipped because its successor has the same key, the second moves
    // to place 1, and `out` ends at 2. Place 2 is then destroyed.
    for (size_t i = 0; i < count; ++i) {
        if (i + 1 < count && members[i].key == members[i + 1].key) continue;
        if (out != i) members[out] = std::move(members[i]);
        ++out;
    }
    std::destroy(members + out, members + count);
    block_->size = static_cast<uint32_t>(out);
}

// AppendJsonString writes the quotation marks itself, so the fixed pieces stop at the colons. The
// message "no key" with type "auth" gives {"error":{"message":"no key","type":"auth"}}.
std::string ErrorReplyBody(std::string_view message, std::string_view type) {
    std::string out = R"({"error":{"message":)";
    AppendJsonString(out, message);
    out += R"(,"type":)";
    AppendJsonString(out, type);
    out += "}}";
    return out;
}

}  // namespace tavro
