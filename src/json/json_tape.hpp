#pragma once
// A document as a flat tape of tokens over its text: one pass, no value objects, so that a
// rewriter can read a few members, change fewer and write the whole document again without
// building a tree.
//
// Scanning accepts and refuses exactly what DecodeJson does, with the same error text;
// writing a tape gives exactly EncodeJson of the decoded tree (members sorted by key bytes,
// the last of repeated keys kept, compact, the same escapes and number forms). Most of the
// text is copied: a string, number or whole container whose bytes already are the written
// form is marked so while scanning.
//
// Layout: a value is one token followed by the tokens of its contents. An array's elements
// follow it in order; an object's members follow it as a key token (a string) and the value's
// tokens. `next` of every token is the index just past its value, so a container's contents
// are walked by jumping from `next` to `next`.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tavro {

enum class TapeKind : uint8_t { Null, True, False, Number, String, Array, Object };

struct TapeToken {
    // Byte offsets into the text. Strings: the first byte after the opening quotation mark
    // and the closing one; other values: their first byte and one past their last.
    uint32_t begin;
    uint32_t end;
    uint32_t next;   // the index of the token after this value
    uint32_t count;  // arrays: elements, objects: members as written (repeats included);
                     // numbers: index of the value in the tape's numbers, or kNone
    TapeKind kind;
    uint8_t flags;
};

class JsonTape {
  public:
    static constexpr uint32_t kNone = UINT32_MAX;

    // Flags of a token.
    // The bytes [begin, end) are exactly what the writer produces for the value (for a
    // string: between its quotation marks).
    static constexpr uint8_t kCanonical = 1;
    // A string without escapes and with valid UTF-8 only: its bytes are its text.
    static constexpr uint8_t kPlain = 2;
    // A string whose raw bytes (escapes aside) are all valid UTF-8.
    static constexpr uint8_t kValidUtf8 = 4;

    JsonTape() = default;

    // Scans any top-level value, like DecodeJson. The tape refers to `text`, which must
    // outlive it. Texts of 4 GiB and more are refused (offsets are 32-bit).
    Result<void> Scan(std::string_view text);
    // Like DecodeJsonObject: the top-level value must be an object or the literal null.
    Result<void> ScanObject(std::string_view text);

    std::string_view text() const { return text_; }
    size_t size() const { return tokens_.size(); }
    // Tokens the tape holds room for: a reused tape keeps the room of its largest text.
    size_t capacity() const { return tokens_.capacity(); }
    const TapeToken& operator[](uint32_t i) const { return tokens_[i]; }
    TapeKind kind(uint32_t i) const { return tokens_[i].kind; }
    bool IsNullDocument() const { return !tokens_.empty() && tokens_[0].kind == TapeKind::Null; }

    // The value of member `key` of object token `object` (keys compare by their decoded
    // text; of repeated keys the last one counts), or kNone. kNone for a token that is not
    // an object, and for `object` == kNone, so that lookups chain.
    uint32_t Find(uint32_t object, std::string_view key) const;
    // Lookups with a kind check: a member of another kind counts as missing (kNone).
    uint32_t FindKind(uint32_t object, std::string_view key, TapeKind kind) const;

    // A string token's decoded text: a view of the input when it has no escapes and valid
    // UTF-8, else decoded into `scratch`.
    std::string_view String(uint32_t i, std::string& scratch) const;
    // Whether string token i decodes to exactly `text`.
    bool StringEquals(uint32_t i, std::string_view text) const;
    double Number(uint32_t i) const;
    // The raw text of any value, as written in the input (strings without quotes).
    std::string_view Raw(uint32_t i) const {
        return text_.substr(tokens_[i].begin, tokens_[i].end - tokens_[i].begin);
    }

    // The JSON text of any value as written in the input (strings with their quotes).
    std::string_view Json(uint32_t i) const {
        const TapeToken& t = tokens_[i];
        if (t.kind == TapeKind::String) return text_.substr(t.begin - 1, t.end - t.begin + 2);
        return Raw(i);
    }

    // Contents of a container: the first element (or member key), kNone when it is empty,
    // is no container or is kNone itself; and the one after an element.
    uint32_t First(uint32_t container) const {
        if (container == kNone) return kNone;
        const TapeToken& t = tokens_[container];
        const bool holds = t.kind == TapeKind::Array || t.kind == TapeKind::Object;
        return holds && t.count != 0 ? container + 1 : kNone;
    }
    uint32_t NextElement(uint32_t container, uint32_t element) const {
        const uint32_t n = tokens_[element].next;
        return n == tokens_[container].next ? kNone : n;
    }
    // The member after the member whose key is at `key` (kNone at the end).
    uint32_t NextMember(uint32_t object, uint32_t key) const {
        return NextElement(object, key + 1);
    }

  private:
    friend class TapeScanner;
    friend class TapeWriter;

    std::string_view text_;
    std::vector<TapeToken> tokens_;
    std::vector<double> numbers_;  // numbers not in the plain whole-number form
};

// Changes applied while a tape is written: values replaced by other JSON text, members set.
// Token indexes refer to the tape the edits are written with.
class TapeEdits {
  public:
    // Writes `json` (already compact, sorted JSON text) in place of the value at `token`.
    void ReplaceRaw(uint32_t token, std::string json);
    // Writes the string `text` in place of the value at `token`.
    void ReplaceString(uint32_t token, std::string_view text);
    // Gives object `object` the member `key` with value `json`: replaces the value of an
    // existing member (the last of repeated ones), else adds it in its sorted place.
    void SetRaw(const JsonTape& tape, uint32_t object, std::string_view key, std::string json);
    void SetString(const JsonTape& tape, uint32_t object, std::string_view key,
                   std::string_view text);

    // Removes member `key` of object `object` (all its repetitions), if it is there.
    void Erase(const JsonTape& tape, uint32_t object, std::string_view key);

    bool empty() const { return replaced_.empty() && added_.empty(); }
    // Forgets every edit; the lists keep their storage for the next document.
    void clear() {
        replaced_.clear();
        added_.clear();
    }

  private:
    friend class TapeWriter;
    struct Replacement {
        uint32_t token;
        std::string json;
        bool erase = false;  // the member whose value this is goes
    };
    struct Addition {
        uint32_t object;
        std::string key;
        std::string json;
    };
    // Kept in the order of their tokens; a later edit of the same token wins.
    std::vector<Replacement> replaced_;
    std::vector<Addition> added_;
};

// Lends the thread's tape and edit list to one document that is scanned, rewritten and let
// go without suspending, so that their storage serves the next document too: a document
// then costs them no allocation. A lease taken while the thread's pair is out (a rewrite
// inside a rewrite) gets a pair of its own; a tape grown by a huge text is let go when it
// comes back. Never held across a suspension: the lease belongs to its thread.
class TapeLease {
  public:
    TapeLease();
    ~TapeLease();
    TapeLease(const TapeLease&) = delete;
    TapeLease& operator=(const TapeLease&) = delete;

    JsonTape& tape() { return *tape_; }
    TapeEdits& edits() { return *edits_; }

  private:
    struct Pair {
        JsonTape tape;
        TapeEdits edits;
    };
    JsonTape* tape_;
    TapeEdits* edits_;
    std::unique_ptr<Pair> own_;  // when the thread's pair was out
};

// Appends the decoded text of the raw bytes of a scanned string (between its quotation
// marks, which the scan has checked).
void DecodeStringText(std::string_view raw, std::string& out);
// Appends the written form (quotation marks included) of a scanned string whose raw bytes
// are valid UTF-8, straight from those bytes: the text between escapes goes through the
// writer's escaping, the writer's own short escapes are copied, others decoded and written.
void AppendRewrittenString(std::string& out, std::string_view raw, std::string& scratch);

// Appends the tape's document, with the edits, by the writing rules.
void AppendTape(std::string& out, const JsonTape& tape, const TapeEdits* edits = nullptr);
std::string EncodeTape(const JsonTape& tape, const TapeEdits* edits = nullptr);
// Appends the value at `token` alone, by the writing rules (what EncodeJson writes for it).
void AppendTapeValue(std::string& out, const JsonTape& tape, uint32_t token);

}  // namespace tavro
