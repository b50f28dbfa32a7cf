// The data line rewrite of stream_chunk.cpp on the token tape: the same reads and the same
// changes, noted as edits and written in one pass, without a tree.
#include "common/log.hpp"
#include "common/text.hpp"
#include "response/postprocess.hpp"
#include "response/stream_chunk.hpp"

namespace tavro {
namespace {

constexpr uint32_t kNone = JsonTape::kNone;

bool IsPresent(const JsonTape& tape, uint32_t object, std::string_view key) {
    const uint32_t value = tape.Find(object, key);
    return value != kNone && tape.kind(value) != TapeKind::Null;
}

bool IsNonEmptyString(const JsonTape& tape, uint32_t value) {
    return value != kNone && tape[value].begin != tape[value].end;
}

// The "content" text of the delta of the first choice that carries a non-empty one; only
// that one feeds the buffer.
uint32_t FirstTextContent(const JsonTape& tape, uint32_t choices, uint32_t& choice,
                          uint32_t& delta) {
    for (choice = tape.First(choices); choice != kNone;
         choice = tape.NextElement(choices, choice)) {
        delta = tape.FindKind(choice, "delta", TapeKind::Object);
        const uint32_t content = tape.FindKind(delta, "content", TapeKind::String);
        if (IsNonEmptyString(tape, content)) return content;
    }
    return kNone;
}

// The first choice that ends in this chunk (a finish reason that is not null).
uint32_t FinishingChoice(const JsonTape& tape, uint32_t choices) {
    for (uint32_t choice = tape.First(choices); choice != kNone;
         choice = tape.NextElement(choices, choice)) {
        if (IsPresent(tape, choice, "finish_reason")) return choice;
    }
    return kNone;
}

// Whether a chunk whose text piece goes into the buffer carries anything else the client
// needs (see stream_chunk.cpp).
bool CarriesMoreThanText(const JsonTape& tape, uint32_t choices, uint32_t text_delta) {
    if (IsPresent(tape, 0, "usage")) return true;
    for (uint32_t choice = tape.First(choices); choice != kNone;
         choice = tape.NextElement(choices, choice)) {
        if (IsPresent(tape, choice, "finish_reason")) return true;
        const uint32_t delta = tape.FindKind(choice, "delta", TapeKind::Object);
        if (delta == kNone) continue;
        const uint32_t calls = tape.FindKind(delta, "tool_calls", TapeKind::Array);
        if ((calls != kNone && tape[calls].count != 0) || IsPresent(tape, delta, "function_call"))
            return true;
        for (std::string_view key : {"reasoning_content", "reasoning"}) {
            if (IsNonEmptyString(tape, tape.FindKind(delta, key, TapeKind::String))) return true;
        }
        if (delta != text_delta &&
            IsNonEmptyString(tape, tape.FindKind(delta, "content", TapeKind::String)))
            return true;
    }
    return false;
}

// The buffer step of an OpenAI chunk: its text goes into the buffer, and what that does to
// a choice's text is noted in `change` instead of being written.
ChunkResult BufferChoicesText(const JsonTape& tape, uint32_t choices, SentenceBuffer& buffer,
                              ChunkTextChange& change) {
    const uint32_t finishing = FinishingChoice(tape, choices);
    uint32_t choice = kNone;
    uint32_t delta = kNone;
    if (const uint32_t content = FirstTextContent(tape, choices, choice, delta); content != kNone) {
        std::string scratch;
        std::string piece(tape.String(content, scratch));
        change.choice = choice;
        change.delta = delta;
        change.content = content;
        if (buffer.Add(piece, "", finishing != kNone)) {
            change.kind = ChunkTextChange::kReplaced;
            change.text = std::move(piece);
            return ChunkResult::kData;
        }
        // The text is held. The rest of the chunk is dropped with it, unless it carries data
        // that would otherwise be lost: then it goes on without the held piece.
        if (!CarriesMoreThanText(tape, choices, delta)) return ChunkResult::kHeld;
        change.kind = ChunkTextChange::kErased;
    } else if (finishing != kNone && !buffer.pendingText.empty()) {
        // The choice ends without text of its own: what is held goes out with its finish
        // reason instead of after it, where clients no longer look.
        std::string replaced = buffer.Take();
        LogDebug("🚀 刷新缓冲区 ({}): {}", FlushReason{FlushReason::kFinish}, Cut(replaced, 50));
        const uint32_t finishing_delta = tape.FindKind(finishing, "delta", TapeKind::Object);
        change.choice = finishing;
        change.delta = finishing_delta;
        change.kind = ChunkTextChange::kSet;
        change.text = std::move(replaced);
    }
    return ChunkResult::kData;
}

void WriteTextChange(const JsonTape& tape, const ChunkTextChange& change, TapeEdits& edits) {
    switch (change.kind) {
        case ChunkTextChange::kNone: return;
        case ChunkTextChange::kReplaced: edits.ReplaceString(change.content, change.text); return;
        case ChunkTextChange::kErased: edits.Erase(tape, change.delta, "content"); return;
        case ChunkTextChange::kSet:
            if (change.delta != kNone) {
                edits.SetString(tape, change.delta, "content", change.text);
                return;
            }
            std::string json = R"({"content":)";
            AppendJsonString(json, change.text);
            json += '}';
            edits.SetRaw(tape, change.choice, "delta", std::move(json));
            return;
    }
}

// delta.text of a content_block_delta event with a non-empty text_delta, or kNone.
uint32_t AnthropicDeltaText(const JsonTape& tape) {
    const uint32_t type = tape.FindKind(0, "type", TapeKind::String);
    if (type == kNone || !tape.StringEquals(type, "content_block_delta")) return kNone;
    const uint32_t delta = tape.FindKind(0, "delta", TapeKind::Object);
    const uint32_t delta_type = tape.FindKind(delta, "type", TapeKind::String);
    if (delta_type == kNone || !tape.StringEquals(delta_type, "text_delta")) return kNone;
    const uint32_t text = tape.FindKind(delta, "text", TapeKind::String);
    return IsNonEmptyString(tape, text) ? text : kNone;
}

// The rewrite of an event that is no OpenAI chunk, read as an Anthropic event.
ChunkResult RewriteAnthropicEvent(const JsonTape& tape, TapeEdits& edits,
                                  std::string_view requestedModel, SentenceBuffer& buffer) {
    // Clients read the model from the message that message_start carries.
    const uint32_t type = tape.FindKind(0, "type", TapeKind::String);
    const uint32_t message = tape.FindKind(0, "message", TapeKind::Object);
    if (type != kNone && tape.StringEquals(type, "message_start") && message != kNone &&
        !requestedModel.empty()) {
        edits.SetString(tape, message, "model", requestedModel);
    }
    const uint32_t text = AnthropicDeltaText(tape);
    if (text == kNone) return ChunkResult::kData;
    if (buffer.pendingText.empty()) {
        // Kept as the upstream wrote it: an index is no reason for a range check.
        const uint32_t index = tape.FindKind(0, "index", TapeKind::Number);
        buffer.pending_index = index != kNone ? tape.Number(index) : 0;
    }
    std::string scratch;
    std::string piece(tape.String(text, scratch));
    if (!buffer.Add(piece, " [Anthropic]", false)) return ChunkResult::kHeld;
    edits.ReplaceString(text, piece);
    return ChunkResult::kTextDeltaEvent;
}

}  // namespace

ChunkResult PostprocessStreamChunkOnTape(const JsonTape& tape, TapeEdits& edits,
                                         std::string_view requestedModel, SentenceBuffer& buffer) {
    // The literal null is a document without members: nothing is added to it.
    if (tape.kind(0) != TapeKind::Object) return ChunkResult::kData;
    if (!requestedModel.empty()) edits.SetString(tape, 0, "model", requestedModel);
    if (const uint32_t choices = tape.FindKind(0, "choices", TapeKind::Array); choices != kNone) {
        ProcessToolCallsInResponse(tape, choices, &edits);
        ChunkTextChange change;
        const ChunkResult result = BufferChoicesText(tape, choices, buffer, change);
        if (result == ChunkResult::kData) WriteTextChange(tape, change, edits);
        return result;
    }
    return RewriteAnthropicEvent(tape, edits, requestedModel, buffer);
}

ChunkResult BufferStreamChunkOnTape(const JsonTape& tape, TapeEdits& edits,
                                    std::string_view requestedModel, SentenceBuffer& buffer,
                                    ChunkTextChange& change) {
    if (tape.kind(0) != TapeKind::Object) return ChunkResult::kData;
    if (const uint32_t choices = tape.FindKind(0, "choices", TapeKind::Array); choices != kNone) {
        ProcessToolCallsInResponse(tape, choices, nullptr);
        return BufferChoicesText(tape, choices, buffer, change);
    }
    if (!requestedModel.empty()) edits.SetString(tape, 0, "model", requestedModel);
    return RewriteAnthropicEvent(tape, edits, requestedModel, buffer);
}

bool ClosesAnthropicText(const JsonTape& event) {
    const uint32_t type = event.FindKind(0, "type", TapeKind::String);
    return type != kNone &&
           (event.StringEquals(type, "content_block_stop") ||
            event.StringEquals(type, "message_delta") || event.StringEquals(type, "message_stop"));
}

}  // namespace tavro
