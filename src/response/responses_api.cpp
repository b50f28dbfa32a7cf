// The Responses rewrites on the token tape: the reads and changes of responses_tree.cpp,
// noted as edits and written in one pass, without a tree.
#include "response/responses_api.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "response/event_wire.hpp"
#include "response/postprocess.hpp"

namespace tavro {
namespace {

constexpr uint32_t kNone = JsonTape::kNone;

bool HasType(const JsonTape& tape, uint32_t object, std::string_view type) {
    const uint32_t value = tape.FindKind(object, "type", TapeKind::String);
    return value != kNone && tape.StringEquals(value, type);
}

// Keyword replacement of the string at `text` (kNone or empty: nothing). The text is copied
// for the replacement only when that can change it or write a line; a new text is written
// only when it changed.
void ReplaceText(const Config& config, const JsonTape& tape, uint32_t text, TapeEdits& edits) {
    if (text == kNone || tape[text].begin == tape[text].end) return;
    if (!config.KeywordReplaceEnabled && !config.IsDebugLog()) return;
    std::string scratch;
    const std::string_view current = tape.String(text, scratch);
    std::string replaced = config.ReplaceKeywords(std::string(current));
    if (replaced != current) edits.ReplaceString(text, replaced);
}

// A content part of type output_text gets its whole text keyword replaced.
void ReplaceInPart(const Config& config, const JsonTape& tape, uint32_t part, TapeEdits& edits) {
    if (!HasType(tape, part, "output_text")) return;
    ReplaceText(config, tape, tape.FindKind(part, "text", TapeKind::String), edits);
}

// An output item: each output_text part of its content.
void ReplaceInItem(const Config& config, const JsonTape& tape, uint32_t item, TapeEdits& edits) {
    const uint32_t content = tape.FindKind(item, "content", TapeKind::Array);
    for (uint32_t part = tape.First(content); part != kNone;
         part = tape.NextElement(content, part)) {
        if (tape.kind(part) == TapeKind::Object) ReplaceInPart(config, tape, part, edits);
    }
}

// A response object, whole or inside a stream event.
void RewriteResponse(const Config& config, const JsonTape& tape, uint32_t response,
                     std::string_view requestedModel, TapeEdits& edits) {
    if (!requestedModel.empty()) edits.SetString(tape, response, "model", requestedModel);
    const uint32_t output = tape.FindKind(response, "output", TapeKind::Array);
    for (uint32_t item = tape.First(output); item != kNone; item = tape.NextElement(output, item)) {
        if (tape.kind(item) == TapeKind::Object) ReplaceInItem(config, tape, item, edits);
    }
}

std::string Postprocess(const Config& config, std::string body, std::string_view requestedModel,
                        TokenUsage* usage) {
    TapeLease lease;
    JsonTape& tape = lease.tape();
    if (!ScanWholeAnswer(tape, body, usage)) return body;
    if (tape.IsNullDocument()) return body;
    TapeEdits& edits = lease.edits();
    RewriteResponse(config, tape, 0, requestedModel, edits);
    if (!requestedModel.empty()) LogDebug("🔄 还原模型ID: {}", Shown(requestedModel));
    return EncodeTape(tape, &edits);
}

}  // namespace

std::string PostprocessResponsesAnswer(const Config& config, std::string body,
                                       std::string_view requestedModel) {
    return Postprocess(config, std::move(body), requestedModel, nullptr);
}

std::string PostprocessResponsesAnswerCountingUsage(const Config& config, std::string body,
                                                    std::string_view requestedModel,
                                                    TokenUsage& usage) {
    return Postprocess(config, std::move(body), requestedModel, &usage);
}

void HeldResponsesDelta::Hold(const JsonTape& event, const TapeEdits& edits) {
    // Without edits the upstream's text is as good as its written form, and cheaper.
    if (edits.empty()) {
        json_.assign(event.text());
    } else {
        json_.clear();
        AppendTape(json_, event, &edits);
    }
    // The places are members the edits never touch: read from the event's own tape.
    for (size_t i = 0; i < std::size(places_); ++i) {
        Place& place = places_[i];
        const uint32_t value = event.Find(0, kResponsesTextPlace[i]);
        place.kind = value == kNone ? TapeKind::Null : event.kind(value);
        place.text.clear();
        if (place.kind == TapeKind::Number) {
            place.number = event.Number(value);
        } else if (place.kind == TapeKind::String) {
            DecodeStringText(event.Raw(value), place.text);
        } else if (place.kind == TapeKind::Array || place.kind == TapeKind::Object) {
            place.text.assign(event.Json(value));
        }
    }
}

bool HeldResponsesDelta::SamePlace(size_t i, const JsonTape& tape, uint32_t value) const {
    const Place& place = places_[i];
    const TapeKind kind = value == kNone ? TapeKind::Null : tape.kind(value);
    if (kind != place.kind) return false;
    switch (kind) {
        case TapeKind::Null:
        case TapeKind::True:
        case TapeKind::False: return true;
        case TapeKind::Number: return tape.Number(value) == place.number;
        case TapeKind::String: return tape.StringEquals(value, place.text);
        case TapeKind::Array:
        case TapeKind::Object: break;
    }
    // Containers as places are odd enough to be compared as decoded trees.
    Result<JsonValue> a = DecodeJson(tape.Json(value));
    Result<JsonValue> b = DecodeJson(place.text);
    return a && b && *a == *b;
}

void HeldResponsesDelta::Release(std::string& out, std::string_view text) {
    if (json_.empty()) json_.assign("{}");
    JsonTape tape;
    // Scanned before, or written by the writer: it scans.
    [[maybe_unused]] const Result<void> scanned = tape.ScanObject(json_);
    TapeEdits edits;
    edits.SetString(tape, 0, "type", kResponsesTextDelta);
    edits.SetString(tape, 0, "delta", text);
    AppendTape(out, tape, &edits);
    json_.clear();
    for (Place& place : places_) place.kind = TapeKind::Null;
}

ChunkResult RewriteResponsesEvent(const JsonTape& event, TapeEdits& edits,
                                  std::string_view requestedModel, SentenceBuffer& buffer,
                                  HeldResponsesDelta& held) {
    const Config& config = buffer.config();
    if (event.kind(0) != TapeKind::Object) return ChunkResult::kData;
    if (const uint32_t response = event.FindKind(0, "response", TapeKind::Object);
        response != kNone) {
        RewriteResponse(config, event, response, requestedModel, edits);
    }
    const uint32_t type = event.FindKind(0, "type", TapeKind::String);
    if (type == kNone) return ChunkResult::kData;
    if (event.StringEquals(type, kResponsesTextDelta)) {
        const uint32_t delta = event.FindKind(0, "delta", TapeKind::String);
        if (delta == kNone || event[delta].begin == event[delta].end) return ChunkResult::kData;
        std::string scratch;
        std::string piece(event.String(delta, scratch));
        if (buffer.Add(piece, " [Responses]", false)) {
            edits.ReplaceString(delta, piece);
            return ChunkResult::kData;
        }
        held.Hold(event, edits);
        return ChunkResult::kHeld;
    }
    if (event.StringEquals(type, "response.output_text.done")) {
        ReplaceText(config, event, event.FindKind(0, "text", TapeKind::String), edits);
    } else if (const uint32_t part = event.FindKind(0, "part", TapeKind::Object); part != kNone) {
        ReplaceInPart(config, event, part, edits);  // content_part.added and .done
    } else if (const uint32_t item = event.FindKind(0, "item", TapeKind::Object); item != kNone) {
        ReplaceInItem(config, event, item, edits);  // output_item.added and .done
    }
    return ChunkResult::kData;
}

bool ClosesResponsesText(const JsonTape& event, const HeldResponsesDelta& held) {
    if (!HasType(event, 0, kResponsesTextDelta)) return true;
    for (size_t i = 0; i < std::size(kResponsesTextPlace); ++i) {
        if (!held.SamePlace(i, event, event.Find(0, kResponsesTextPlace[i]))) return true;
    }
    return false;
}

std::string FlushResponsesText(SentenceBuffer& buffer, HeldResponsesDelta& held) {
    if (buffer.pendingText.empty()) return {};
    const std::string text = buffer.Flush();
    std::string event;
    AppendEventHead(event, kResponsesTextDelta);
    held.Release(event, text);
    event += kEventEnd;
    return event;
}

bool ResponsesStreamForm::ClosesText(const JsonValue& document) const {
    return ClosesResponsesText(document, held_delta_);
}

bool ResponsesStreamForm::ClosesTextOnTape(const JsonTape& tape) const {
    return ClosesResponsesText(tape, held_);
}

ChunkResult ResponsesStreamForm::Rewrite(JsonValue& document, StreamPieces& /*out*/) {
    return RewriteResponsesEvent(document, requested_model_, buffer_, held_delta_);
}

ChunkResult ResponsesStreamForm::RewriteTape(const JsonTape& tape, TapeEdits& edits,
                                             StreamPieces& /*out*/) {
    return RewriteResponsesEvent(tape, edits, requested_model_, buffer_, held_);
}

void ResponsesStreamForm::Flush(StreamPieces& out) {
    out.Add(path_ == RewritePath::kTape ? FlushResponsesText(buffer_, held_)
                                        : FlushResponsesText(buffer_, held_delta_));
}

}  // namespace tavro
