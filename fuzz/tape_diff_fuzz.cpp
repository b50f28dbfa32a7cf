// The token tape against the document tree, on the same bytes. Properties: the tape scan
// accepts exactly what DecodeJson accepts, with the same error text, and ScanObject agrees
// with DecodeJsonObject likewise (the null document included); writing the tape gives
// exactly EncodeJson of the decoded tree; member lookups find the tree's values (the last
// of repeated keys) and a string's text is the tree's; edits made on both (a member set, a
// member added, one erased, every top-level text replaced) are written alike.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "json/json.hpp"
#include "json/json_tape.hpp"

namespace {

using tavro::JsonTape;
using tavro::fuzz::Require;

// The tape's text of value `token`, written on its own: the tape of its raw bytes.
std::string TapeValueText(const JsonTape& tape, uint32_t token) {
    const tavro::TapeToken& t = tape[token];
    std::string_view raw = tape.text().substr(t.begin, t.end - t.begin);
    if (t.kind == tavro::TapeKind::String) raw = tape.text().substr(t.begin - 1, raw.size() + 2);
    JsonTape part;
    Require(part.Scan(raw).ok(), "a value's own bytes scan");
    return tavro::EncodeTape(part);
}

// Lookups and texts of the top-level members, and the same edits on both sides.
void CompareMembers(const JsonTape& tape, tavro::JsonValue& tree) {
    tavro::JsonObject& object = *tree.AsObject();
    tavro::TapeEdits edits;
    std::string scratch;
    for (tavro::JsonMember& member : object) {
        const uint32_t value = tape.Find(0, member.key);
        Require(value != JsonTape::kNone, "every member of the tree is found on the tape");
        Require(TapeValueText(tape, value) == tavro::EncodeJson(member.value).value(),
                "a found member's value is the tree's (the last of repeated keys)");
        if (std::string* text = member.value.AsString()) {
            Require(tape.String(value, scratch) == *text, "a string's text is the tree's");
            Require(tape.StringEquals(value, *text), "a string equals its own text");
            *text += "<&\xE2\x80\xA8";
            edits.ReplaceString(value, *text);
        } else if (const double* number = member.value.AsNumber()) {
            const double n = tape.Number(value);
            Require(n == *number && std::signbit(n) == std::signbit(*number),
                    "a number's value is the tree's");
        }
    }
    Require((tape.Find(0, "missing") == JsonTape::kNone) == !object.Contains("missing"),
            "a key is found exactly when the tree has it");
    edits.Erase(tape, 0, "id");
    object.Erase("id");
    edits.SetString(tape, 0, "model", "gpt\n<x>");
    object.Set("model", "gpt\n<x>");
    edits.SetRaw(tape, 0, "zz_added", "[1,{\"a\":null}]");
    tavro::JsonObject added;
    added.Set("a", nullptr);
    object.Set("zz_added", tavro::JsonArray{1, tavro::JsonValue(std::move(added))});
    Require(tavro::EncodeTape(tape, &edits) == tavro::EncodeJson(tree).value(),
            "edits are written alike");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tavro::Result<tavro::JsonValue> tree = tavro::DecodeJson(text);
    JsonTape tape;
    tavro::Result<void> scanned = tape.Scan(text);
    Require(scanned.ok() == tree.ok(), "the tape accepts exactly what the decoder accepts");
    if (!tree) {
        Require(scanned.error().message == tree.error().message, "the same error text");
    } else {
        Require(tavro::EncodeTape(tape) == tavro::EncodeJson(*tree).value(),
                "the tape is written as the tree");
    }

    tavro::Result<tavro::JsonValue> object = tavro::DecodeJsonObject(text);
    JsonTape object_tape;
    tavro::Result<void> object_scanned = object_tape.ScanObject(text);
    Require(object_scanned.ok() == object.ok(), "ScanObject accepts what DecodeJsonObject does");
    if (!object) {
        Require(object_scanned.error().message == object.error().message,
                "ScanObject refuses with DecodeJsonObject's text");
        return 0;
    }
    Require(object_tape.IsNullDocument() == object->IsNull(), "the null document is told apart");
    if (object->IsObject()) CompareMembers(object_tape, *object);
    return 0;
}
