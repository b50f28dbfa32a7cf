// The Responses rewrites on the document tree, as they were before the tape: kept as the
// reference the tape rewrites of responses_api.cpp are tested and fuzzed against.
#include <cassert>

#include "common/log.hpp"
#include "common/text.hpp"
#include "response/client_model.hpp"
#include "response/event_wire.hpp"
#include "response/responses_api.hpp"

namespace tavro {
namespace {

bool HasType(const JsonObject& object, std::string_view type) {
    const std::string* value = object.GetString("type");
    return value != nullptr && *value == type;
}

// A content part of type output_text gets its whole text keyword replaced.
void ReplaceInPart(const Config& config, JsonObject& part) {
    if (!HasType(part, "output_text")) return;
    if (std::string* text = part.GetString("text"); text != nullptr && !text->empty()) {
        *text = config.ReplaceKeywords(std::move(*text));
    }
}

// An output item: each output_text part of its content.
void ReplaceInItem(const Config& config, JsonObject& item) {
    JsonArray* content = item.GetArray("content");
    if (content == nullptr) return;
    for (JsonValue& part : *content) {
        if (JsonObject* object = part.AsObject()) ReplaceInPart(config, *object);
    }
}

// A response object, whole or inside a stream event.
void RewriteResponse(const Config& config, JsonObject& response, std::string_view requestedModel) {
    RestoreModel(response, requestedModel);
    if (JsonArray* output = response.GetArray("output")) {
        for (JsonValue& item : *output) {
            if (JsonObject* object = item.AsObject()) ReplaceInItem(config, *object);
        }
    }
}

}  // namespace

namespace tree_reference {

std::string PostprocessResponsesAnswer(const Config& config, std::string body,
                                       std::string_view requestedModel) {
    Result<JsonValue> decoded = DecodeJsonObject(body);
    if (!decoded) {
        Log("⚠️ 无法解析响应JSON: {}", decoded.error().message);
        return body;
    }
    JsonObject* response = decoded->AsObject();
    if (response == nullptr) return body;
    std::string().swap(body);  // not held beside the document and the new text
    RewriteResponse(config, *response, requestedModel);
    if (!requestedModel.empty()) LogDebug("🔄 还原模型ID: {}", Shown(requestedModel));
    Result<std::string> encoded = EncodeJson(*decoded);
    assert(encoded && "decoded numbers are finite and rewriting adds texts only");
    return std::move(encoded).value();
}

}  // namespace tree_reference

ChunkResult RewriteResponsesEvent(JsonValue& document, std::string_view requestedModel,
                                  SentenceBuffer& buffer, JsonObject& held_delta) {
    const Config& config = buffer.config();
    JsonObject* event = document.AsObject();
    if (event == nullptr) return ChunkResult::kData;
    if (JsonObject* response = event->GetObject("response")) {
        RewriteResponse(config, *response, requestedModel);
    }
    const std::string* type = event->GetString("type");
    if (type == nullptr) return ChunkResult::kData;
    if (*type == kResponsesTextDelta) {
        std::string* delta = event->GetString("delta");
        if (delta == nullptr || delta->empty()) return ChunkResult::kData;
        if (buffer.Add(*delta, " [Responses]", false)) {
            return ChunkResult::kData;
        }
        held_delta = std::move(*event);
        return ChunkResult::kHeld;
    }
    if (*type == "response.output_text.done") {
        if (std::string* text = event->GetString("text"); text != nullptr && !text->empty()) {
            *text = config.ReplaceKeywords(std::move(*text));
        }
    } else if (JsonObject* part = event->GetObject("part")) {
        ReplaceInPart(config, *part);  // content_part.added and .done
    } else if (JsonObject* item = event->GetObject("item")) {
        ReplaceInItem(config, *item);  // output_item.added and .done
    }
    return ChunkResult::kData;
}

bool ClosesResponsesText(const JsonValue& event, const JsonObject& held_delta) {
    const JsonObject* object = event.AsObject();
    if (object == nullptr || !HasType(*object, kResponsesTextDelta)) return true;
    for (std::string_view key : kResponsesTextPlace) {
        if (!(object->Get(key) == held_delta.Get(key))) return true;
    }
    return false;
}

std::string FlushResponsesText(SentenceBuffer& buffer, JsonObject& held_delta) {
    if (buffer.pendingText.empty()) return {};
    held_delta.Set("type", kResponsesTextDelta);
    held_delta.Set("delta", buffer.Flush());
    std::string event;
    AppendEventHead(event, kResponsesTextDelta);
    // Decoded events hold finite numbers only, so the encoding does not fail.
    AppendJson(event, JsonValue(std::move(held_delta)));
    event += kEventEnd;
    held_delta = JsonObject();
    return event;
}

}  // namespace tavro
