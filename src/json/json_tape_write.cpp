// Tape to text, with edits: the writer's output for the decoded document, produced by
// copying whatever is already in the written form and sorting each object's members by
// their indexes. No recursion: an explicit stack, so 10000 levels cost no deep calls.
#include <algorithm>

#include "json/json.hpp"
#include "json/json_small_vector.hpp"
#include "json/json_tape.hpp"

namespace tavro {

namespace {

template <typename T>
auto TokenBound(std::vector<T>& items, uint32_t token, uint32_t T::*field) {
    return std::lower_bound(items.begin(), items.end(), token,
                            [field](const T& item, uint32_t t) { return item.*field < t; });
}

}  // namespace

void TapeEdits::ReplaceRaw(uint32_t token, std::string json) {
    auto at = TokenBound(replaced_, token, &Replacement::token);
    if (at != replaced_.end() && at->token == token) {
        at->json = std::move(json);
        at->erase = false;
    } else {
        replaced_.insert(at, Replacement{token, std::move(json)});
    }
}

void TapeEdits::ReplaceString(uint32_t token, std::string_view text) {
    std::string json;
    AppendJsonString(json, text);
    ReplaceRaw(token, std::move(json));
}

void TapeEdits::SetRaw(const JsonTape& tape, uint32_t object, std::string_view key,
                       std::string json) {
    if (object == JsonTape::kNone || tape.kind(object) != TapeKind::Object) return;
    if (const uint32_t value = tape.Find(object, key); value != JsonTape::kNone) {
        ReplaceRaw(value, std::move(json));
        return;
    }
    auto at = TokenBound(added_, object, &Addition::object);
    for (auto it = at; it != added_.end() && it->object == object; ++it) {
        if (it->key == key) {
            it->json = std::move(json);
            return;
        }
    }
    added_.insert(at, Addition{object, std::string(key), std::move(json)});
}

void TapeEdits::Erase(const JsonTape& tape, uint32_t object, std::string_view key) {
    if (object == JsonTape::kNone || tape.kind(object) != TapeKind::Object) return;
    if (const uint32_t value = tape.Find(object, key); value != JsonTape::kNone) {
        ReplaceRaw(value, {});
        TokenBound(replaced_, value, &Replacement::token)->erase = true;
    }
    auto at = TokenBound(added_, object, &Addition::object);
    for (; at != added_.end() && at->object == object; ++at) {
        if (at->key == key) {
            added_.erase(at);
            return;
        }
    }
}

void TapeEdits::SetString(const JsonTape& tape, uint32_t object, std::string_view key,
                          std::string_view text) {
    std::string json;
    AppendJsonString(json, text);
    SetRaw(tape, object, key, std::move(json));
}

class TapeWriter {
  public:
    TapeWriter(const JsonTape& tape, const TapeEdits* edits, std::string& out)
        : tape_(tape), edits_(edits != nullptr && !edits->empty() ? edits : nullptr), out_(out) {}

    void Run(uint32_t token = 0) {
        Emit(token);
        while (!stack_.empty()) Step();
    }

  private:
    // Members in written order are entries of `order_`: a key token, or kAdded plus the
    // index of an added member.
    static constexpr uint32_t kAdded = 0x80000000;

    struct Frame {
        uint32_t container;
        uint32_t pos;    // arrays: the next element token; objects: the next entry of order_
        uint32_t end;    // objects: the end of their entries in order_
        uint32_t start;  // objects: the start of their entries in order_
        bool object;
        bool first;
    };

    struct SortItem {
        std::string_view key;
        uint32_t entry;
        uint32_t offset;  // of a decoded key in keys_, else kNone
        uint32_t length;
    };

    const TapeEdits::Replacement* Replacement(uint32_t token) const {
        if (edits_ == nullptr) return nullptr;
        auto& items = edits_->replaced_;
        auto at = std::lower_bound(
            items.begin(), items.end(), token,
            [](const TapeEdits::Replacement& r, uint32_t t) { return r.token < t; });
        return at != items.end() && at->token == token ? &*at : nullptr;
    }

    // Whether an edit touches the tokens [first, last).
    bool EditedWithin(uint32_t first, uint32_t last) const {
        if (edits_ == nullptr) return false;
        auto& r = edits_->replaced_;
        auto at = std::lower_bound(
            r.begin(), r.end(), first,
            [](const TapeEdits::Replacement& e, uint32_t t) { return e.token < t; });
        if (at != r.end() && at->token < last) return true;
        auto& a = edits_->added_;
        auto add =
            std::lower_bound(a.begin(), a.end(), first,
                             [](const TapeEdits::Addition& e, uint32_t t) { return e.object < t; });
        return add != a.end() && add->object < last;
    }

    void WriteString(uint32_t token) {
        const TapeToken& t = tape_[token];
        if (t.flags & JsonTape::kCanonical) {
            out_.append(tape_.text().substr(t.begin - 1, t.end - t.begin + 2));  // quotes too
            return;
        }
        if (t.flags & JsonTape::kPlain) return AppendJsonString(out_, tape_.Raw(token));
        if (t.flags & JsonTape::kValidUtf8) {
            return AppendRewrittenString(out_, tape_.Raw(token), scratch_);
        }
        scratch_.clear();
        DecodeStringText(tape_.Raw(token), scratch_);
        AppendJsonString(out_, scratch_);
    }

    // Writes the value at `token`, or opens it when it is a container to be written member
    // by member.
    void Emit(uint32_t token) {
        if (const TapeEdits::Replacement* r = Replacement(token)) {
            out_ += r->json;
            return;
        }
        const TapeToken& t = tape_[token];
        if (t.kind == TapeKind::String) return WriteString(token);
        if ((t.flags & JsonTape::kCanonical) && !EditedWithin(token, t.next)) {
            out_.append(tape_.Raw(token));
            return;
        }
        switch (t.kind) {
            case TapeKind::Null: out_ += "null"; return;
            case TapeKind::True: out_ += "true"; return;
            case TapeKind::False: out_ += "false"; return;
            case TapeKind::Number: AppendJsonNumber(out_, tape_.Number(token)); return;
            case TapeKind::Array:
                out_ += '[';
                stack_.push_back({token, tape_.First(token), 0, 0, false, true});
                return;
            case TapeKind::Object: OpenObject(token); return;
            case TapeKind::String: return;
        }
    }

    void Step() {
        Frame& f = stack_.back();
        if (!f.object) {
            if (f.pos == JsonTape::kNone) {
                out_ += ']';
                stack_.pop_back();
                return;
            }
            if (!f.first) out_ += ',';
            f.first = false;
            const uint32_t element = f.pos;
            f.pos = tape_.NextElement(f.container, element);
            Emit(element);  // may grow stack_: f is not used after this
            return;
        }
        if (f.pos == f.end) {
            out_ += '}';
            order_.truncate(f.start);
            stack_.pop_back();
            return;
        }
        if (!f.first) out_ += ',';
        f.first = false;
        const uint32_t entry = order_[f.pos++];
        if (entry & kAdded) {
            const TapeEdits::Addition& added = edits_->added_[entry & ~kAdded];
            AppendJsonString(out_, added.key);
            out_ += ':';
            out_ += added.json;
            return;
        }
        WriteString(entry);
        out_ += ':';
        Emit(entry + 1);
    }

    void OpenObject(uint32_t object);

    const JsonTape& tape_;
    const TapeEdits* edits_;
    std::string& out_;
    json_small::SmallVector<Frame, 32> stack_;
    json_small::SmallVector<uint32_t, 128> order_;
    json_small::SmallVector<SortItem, 32> sort_;
    std::string keys_;  // decoded keys with escapes, of the object being sorted
    std::string scratch_;
};

void TapeWriter::OpenObject(uint32_t object) {
    out_ += '{';
    sort_.clear();
    keys_.clear();
    for (uint32_t k = tape_.First(object); k != JsonTape::kNone; k = tape_.NextMember(object, k)) {
        if (tape_[k].flags & JsonTape::kPlain) {
            sort_.push_back({tape_.Raw(k), k, JsonTape::kNone, 0});
            continue;
        }
        const auto offset = static_cast<uint32_t>(keys_.size());
        DecodeStringText(tape_.Raw(k), keys_);
        sort_.push_back({{}, k, offset, static_cast<uint32_t>(keys_.size() - offset)});
    }
    for (SortItem& item : sort_) {
        if (item.offset != JsonTape::kNone) item.key = {keys_.data() + item.offset, item.length};
    }
    if (edits_ != nullptr) {
        const auto& added = edits_->added_;
        auto at =
            std::lower_bound(added.begin(), added.end(), object,
                             [](const TapeEdits::Addition& a, uint32_t t) { return a.object < t; });
        for (; at != added.end() && at->object == object; ++at) {
            const auto index = static_cast<uint32_t>(at - added.begin());
            sort_.push_back({at->key, kAdded | index, JsonTape::kNone, 0});
        }
    }
    // Stable, so that of repeated keys the last one read ends its run; only that one stays.
    // Keys mostly differ in their first byte: that test first, the whole comparison after.
    auto by_key = [](const SortItem& a, const SortItem& b) {
        if (!a.key.empty() && !b.key.empty() && a.key[0] != b.key[0]) {
            return static_cast<unsigned char>(a.key[0]) < static_cast<unsigned char>(b.key[0]);
        }
        return a.key < b.key;
    };
    if (sort_.size() <= 16) {
        for (size_t i = 1; i < sort_.size(); ++i) {
            const SortItem item = sort_[i];
            size_t j = i;
            for (; j > 0 && by_key(item, sort_[j - 1]); --j) sort_[j] = sort_[j - 1];
            sort_[j] = item;
        }
    } else {
        std::stable_sort(sort_.begin(), sort_.end(), by_key);
    }
    const auto start = static_cast<uint32_t>(order_.size());
    for (size_t i = 0; i < sort_.size(); ++i) {
        if (i + 1 < sort_.size() && sort_[i + 1].key == sort_[i].key) continue;
        const uint32_t entry = sort_[i].entry;
        if (!(entry & kAdded)) {
            const TapeEdits::Replacement* r = Replacement(entry + 1);
            if (r != nullptr && r->erase) continue;
        }
        order_.push_back(entry);
    }
    stack_.push_back({object, start, static_cast<uint32_t>(order_.size()), start, true, true});
}

void AppendTape(std::string& out, const JsonTape& tape, const TapeEdits* edits) {
    if (tape.size() == 0) return;
    TapeWriter(tape, edits, out).Run();
}

void AppendTapeValue(std::string& out, const JsonTape& tape, uint32_t token) {
    TapeWriter(tape, nullptr, out).Run(token);
}

namespace {

// The thread's pair, and whether a lease has it.
struct ThreadPair {
    JsonTape tape;
    TapeEdits edits;
    bool lent = false;
};
thread_local ThreadPair thread_pair;
// Room kept for the next document: 4096 tokens are 80 KiB.
constexpr size_t kKeptTokens = 4096;

}  // namespace

TapeLease::TapeLease() {
    if (thread_pair.lent) {
        own_ = std::make_unique<Pair>();
        tape_ = &own_->tape;
        edits_ = &own_->edits;
        return;
    }
    // The last lease emptied the edits when it gave the pair back.
    thread_pair.lent = true;
    tape_ = &thread_pair.tape;
    edits_ = &thread_pair.edits;
}

TapeLease::~TapeLease() {
    if (own_) return;
    edits_->clear();
    if (tape_->capacity() > kKeptTokens) *tape_ = JsonTape();
    thread_pair.lent = false;
}

std::string EncodeTape(const JsonTape& tape, const TapeEdits* edits) {
    std::string out;
    out.reserve(tape.text().size() + 64);
    AppendTape(out, tape, edits);
    return out;
}

}  // namespace tavro
