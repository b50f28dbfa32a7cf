#include "response/responses_api.hpp"

#include "common/log.hpp"
#include "common/text.hpp"

namespace tavro {
namespace {

constexpr std::string_view kTextDelta = "response.output_text.delta";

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
    if (!requestedModel.empty()) response.Set("model", requestedModel);
    if (JsonArray* output = response.GetArray("output")) {
        for (JsonValue& item : *output) {
            if (JsonObject* object = item.AsObject()) ReplaceInItem(config, *object);
        }
    }
}

}  // namespace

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
    // Cannot fail: decoded numbers are finite and rewriting adds texts only.
    Result<std::string> encoded = EncodeJson(*decoded);
    if (!encoded) {
        Log("⚠️ 无法序列化响应: {}", encoded.error().message);
        return body;
    }
    return std::move(encoded).value();
}

ChunkResult RewriteResponsesEvent(JsonValue& document, std::string_view requestedModel,
                                  StreamBuffer& buffer, JsonObject& held_delta,
                                  const Config& config, size_t maxLen,
                                  std::chrono::steady_clock::duration flushTimeout) {
    JsonObject* event = document.AsObject();
    if (event == nullptr) return ChunkResult::kData;
    if (JsonObject* response = event->GetObject("response")) {
        RewriteResponse(config, *response, requestedModel);
    }
    const std::string* type = event->GetString("type");
    if (type == nullptr) return ChunkResult::kData;
    if (*type == kTextDelta) {
        std::string* delta = event->GetString("delta");
        if (delta == nullptr || delta->empty()) return ChunkResult::kData;
        if (BufferTextPiece(*delta, buffer, config, maxLen, flushTimeout, " [Responses]", false)) {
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
    if (object == nullptr || !HasType(*object, kTextDelta)) return true;
    for (std::string_view key : {"item_id", "output_index", "content_index"}) {
        if (!(object->Get(key) == held_delta.Get(key))) return true;
    }
    return false;
}

std::string FlushResponsesText(StreamBuffer& buffer, const Config& config, JsonObject& held_delta) {
    if (buffer.pendingText.empty()) return {};
    LogDebug("🔄 刷新缓冲区: {}", Cut(buffer.pendingText, 50));
    held_delta.Set("type", kTextDelta);
    held_delta.Set("delta", TakeHeldText(buffer, config, false));
    std::string event = "event: ";
    event += kTextDelta;
    event += "\ndata: ";
    // Decoded events hold finite numbers only, so the encoding does not fail.
    AppendJson(event, JsonValue(std::move(held_delta)));
    event += "\n\n";
    held_delta = JsonObject();
    return event;
}

}  // namespace tavro
