#include "response/stream_chunk.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "response/client_model.hpp"
#include "response/event_wire.hpp"
#include "response/postprocess.hpp"

namespace tavro {
namespace {

// The delta of the first choice that carries a non-empty text; only that one feeds the
// buffer.
JsonObject* FirstTextDelta(JsonArray& choices) {
    for (JsonValue& element : choices) {
        JsonObject* choice = element.AsObject();
        JsonObject* delta = choice ? choice->GetObject("delta") : nullptr;
        const std::string* content = delta ? delta->GetString("content") : nullptr;
        if (content != nullptr && !content->empty()) return delta;
    }
    return nullptr;
}

bool IsPresent(const JsonObject& object, std::string_view key) {
    const JsonValue* value = object.Find(key);
    return value != nullptr && !value->IsNull();
}

// The first choice that ends in this chunk (a finish reason that is not null).
JsonObject* FinishingChoice(JsonArray& choices) {
    for (JsonValue& element : choices) {
        JsonObject* choice = element.AsObject();
        if (choice != nullptr && IsPresent(*choice, "finish_reason")) return choice;
    }
    return nullptr;
}

// Whether a chunk whose text piece goes into the buffer carries anything else the client
// needs: a finish reason, usage, tool-call deltas, reasoning or another choice's text.
// Swallowing such a chunk whole would lose that data for good.
bool CarriesMoreThanText(const JsonObject& chunk, const JsonArray& choices,
                         const JsonObject* text_delta) {
    if (IsPresent(chunk, "usage")) return true;
    for (const JsonValue& element : choices) {
        const JsonObject* choice = element.AsObject();
        if (choice == nullptr) continue;
        if (IsPresent(*choice, "finish_reason")) return true;
        const JsonObject* delta = choice->GetObject("delta");
        if (delta == nullptr) continue;
        const JsonArray* calls = delta->GetArray("tool_calls");
        if ((calls != nullptr && !calls->empty()) || IsPresent(*delta, "function_call"))
            return true;
        if (ReasoningText(*delta) != nullptr) return true;
        const std::string* content = delta->GetString("content");
        if (delta != text_delta && content != nullptr && !content->empty()) return true;
    }
    return false;
}

// delta.text of a content_block_delta event with a non-empty text_delta.
std::string* AnthropicDeltaText(JsonObject& event) {
    const std::string* type = event.GetString("type");
    if (type == nullptr || *type != "content_block_delta") return nullptr;
    JsonObject* delta = event.GetObject("delta");
    if (delta == nullptr) return nullptr;
    const std::string* delta_type = delta->GetString("type");
    if (delta_type == nullptr || *delta_type != "text_delta") return nullptr;
    std::string* text = delta->GetString("text");
    return (text != nullptr && !text->empty()) ? text : nullptr;
}

ChunkResult RewriteOpenAIChoices(JsonObject& chunk, JsonArray& choices, SentenceBuffer& buffer) {
    ProcessToolCallsInResponse(choices);
    JsonObject* finishing = FinishingChoice(choices);
    if (JsonObject* delta = FirstTextDelta(choices)) {
        if (buffer.Add(*delta->GetString("content"), "", finishing != nullptr)) {
            return ChunkResult::kData;
        }
        // The text is held. The rest of the chunk is dropped with it, unless it carries data
        // that would otherwise be lost: then it goes on without the held piece.
        if (!CarriesMoreThanText(chunk, choices, delta)) return ChunkResult::kHeld;
        delta->Erase("content");
    } else if (finishing != nullptr && !buffer.pendingText.empty()) {
        // The choice ends without text of its own: what is held goes out with its finish
        // reason instead of after it, where clients no longer look.
        std::string replaced = buffer.Take();
        LogDebug("🚀 刷新缓冲区 ({}): {}", FlushReason{FlushReason::kFinish}, Cut(replaced, 50));
        JsonObject* finishing_delta = finishing->GetObject("delta");
        if (finishing_delta == nullptr) {
            finishing_delta = finishing->Set("delta", JsonObject()).AsObject();
        }
        finishing_delta->Set("content", std::move(replaced));
    }
    return ChunkResult::kData;
}

}  // namespace

ChunkResult PostprocessStreamChunkWithBuffer(JsonValue& document, std::string_view requestedModel,
                                             SentenceBuffer& buffer) {
    // The literal null is a document without members: nothing is added to it.
    JsonObject* chunk = document.AsObject();
    if (chunk == nullptr) return ChunkResult::kData;
    RestoreModel(*chunk, requestedModel);
    if (JsonArray* choices = chunk->GetArray("choices")) {
        return RewriteOpenAIChoices(*chunk, *choices, buffer);
    }
    // Clients read the model from the message that message_start carries.
    const std::string* type = chunk->GetString("type");
    JsonObject* message = chunk->GetObject("message");
    if (type != nullptr && *type == "message_start" && message != nullptr) {
        RestoreModel(*message, requestedModel);
    }
    std::string* piece = AnthropicDeltaText(*chunk);
    if (piece == nullptr) return ChunkResult::kData;
    if (buffer.pendingText.empty()) {
        // Kept as the upstream wrote it: an index is no reason for a range check.
        buffer.pending_index = chunk->GetNumber("index").value_or(0);
    }
    return buffer.Add(*piece, " [Anthropic]", false) ? ChunkResult::kTextDeltaEvent
                                                     : ChunkResult::kHeld;
}

std::string flushBuffer(SentenceBuffer& buffer, std::string_view requestedModel) {
    if (buffer.pendingText.empty()) return {};
    const std::string replaced = buffer.Flush();
    const int64_t created =
        std::chrono::duration_cast<std::chrono::seconds>(buffer.WallNow().time_since_epoch())
            .count();
    std::string event;
    AppendSyntheticChunk(event, replaced, created, requestedModel);
    return event;
}

std::string FlushAnthropicText(SentenceBuffer& buffer) {
    if (buffer.pendingText.empty()) return {};
    const std::string replaced = buffer.Flush();
    std::string event(kTextDeltaEventPrefix);
    AppendContentBlockDeltaPayload(event, replaced, buffer.pending_index);
    event += kEventEnd;
    return event;
}

bool ClosesAnthropicText(const JsonValue& event) {
    const JsonObject* object = event.AsObject();
    const std::string* type = object ? object->GetString("type") : nullptr;
    return type != nullptr &&
           (*type == "content_block_stop" || *type == "message_delta" || *type == "message_stop");
}

ChunkResult OpenAIStreamForm::Rewrite(JsonValue& document, StreamPieces& /*out*/) {
    return PostprocessStreamChunkWithBuffer(document, requested_model_, buffer_);
}

ChunkResult OpenAIStreamForm::RewriteTape(const JsonTape& tape, TapeEdits& edits,
                                          StreamPieces& /*out*/) {
    return PostprocessStreamChunkOnTape(tape, edits, requested_model_, buffer_);
}

void OpenAIStreamForm::Flush(StreamPieces& out) { out.Add(flushBuffer(buffer_, requested_model_)); }

bool AnthropicTransparentStreamForm::ClosesText(const JsonValue& document) const {
    return ClosesAnthropicText(document);
}

bool AnthropicTransparentStreamForm::ClosesTextOnTape(const JsonTape& tape) const {
    return ClosesAnthropicText(tape);
}

ChunkResult AnthropicTransparentStreamForm::RewriteTape(const JsonTape& tape, TapeEdits& edits,
                                                        StreamPieces& /*out*/) {
    return PostprocessStreamChunkOnTape(tape, edits, requested_model_, buffer_);
}

ChunkResult AnthropicTransparentStreamForm::Rewrite(JsonValue& document, StreamPieces& /*out*/) {
    return PostprocessStreamChunkWithBuffer(document, requested_model_, buffer_);
}

void AnthropicTransparentStreamForm::Flush(StreamPieces& out) {
    out.Add(FlushAnthropicText(buffer_));
}

}  // namespace tavro
