#include "response/anthropic_stream.hpp"

#include <cstdint>
#include <utility>

#include "config/config.hpp"
#include "json/json.hpp"

namespace tavro {
namespace {

JsonObject TypedPayload(std::string_view type) {
    JsonObject payload;
    payload.Set("type", type);
    return payload;
}

std::string MessageId(std::chrono::system_clock::time_point now) {
    const int64_t nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return "msg_" + std::to_string(nanos);
}

void AppendIfEncoded(std::vector<std::string>& events, std::string_view name, JsonObject payload) {
    std::string event = sendAnthropicStreamEvent(name, std::move(payload));
    if (!event.empty()) events.push_back(std::move(event));
}

}  // namespace

void AppendContentBlockDeltaPayload(std::string& out, std::string_view text, double index) {
    out += R"({"delta":{"text":)";
    AppendJsonString(out, text);
    out += R"(,"type":"text_delta"},"index":)";
    AppendJsonNumber(out, index);
    out += R"(,"type":"content_block_delta"})";
}

std::string sendAnthropicStreamEvent(std::string_view eventName, JsonObject payload) {
    std::string event = "event: ";
    event += eventName;
    event += "\ndata: ";
    if (!AppendJson(event, JsonValue(std::move(payload)))) return {};
    event += "\n\n";
    return event;
}

std::vector<std::string> sendAnthropicStreamStart(std::string_view model,
                                                  std::chrono::system_clock::time_point now) {
    JsonObject usage;
    usage.Set("input_tokens", 0);
    usage.Set("output_tokens", 0);
    JsonObject message = TypedPayload("message");
    message.Set("id", MessageId(now));
    message.Set("role", "assistant");
    message.Set("content", JsonArray{});
    message.Set("model", model);
    message.Set("stop_reason", nullptr);
    message.Set("stop_sequence", nullptr);
    message.Set("usage", std::move(usage));
    JsonObject start = TypedPayload("message_start");
    start.Set("message", std::move(message));

    JsonObject block = TypedPayload("text");
    block.Set("text", "");
    JsonObject block_start = TypedPayload("content_block_start");
    block_start.Set("index", 0);
    block_start.Set("content_block", std::move(block));

    std::vector<std::string> events;
    events.reserve(3);
    AppendIfEncoded(events, "message_start", std::move(start));
    AppendIfEncoded(events, "content_block_start", std::move(block_start));
    AppendIfEncoded(events, "ping", TypedPayload("ping"));
    LogDebug("📤 已发送 Anthropic 流式开始事件 (message_start + content_block_start)");
    return events;
}

std::vector<std::string> sendAnthropicStreamEnd() {
    JsonObject block_stop = TypedPayload("content_block_stop");
    block_stop.Set("index", 0);

    JsonObject delta;
    delta.Set("stop_reason", "end_turn");
    delta.Set("stop_sequence", nullptr);
    JsonObject usage;
    usage.Set("output_tokens", 0);
    JsonObject message_delta = TypedPayload("message_delta");
    message_delta.Set("delta", std::move(delta));
    message_delta.Set("usage", std::move(usage));

    std::vector<std::string> events;
    events.reserve(3);
    AppendIfEncoded(events, "content_block_stop", std::move(block_stop));
    AppendIfEncoded(events, "message_delta", std::move(message_delta));
    AppendIfEncoded(events, "message_stop", TypedPayload("message_stop"));
    LogDebug("📤 已发送 Anthropic 流式结束事件 (content_block_stop + message_delta + message_stop)");
    return events;
}

std::string ConvertOpenAIStreamToAnthropic(const JsonValue& document) {
    // Only the first choice is looked at.
    const std::string* text = nullptr;
    if (const JsonObject* chunk = document.AsObject()) {
        const JsonArray* choices = chunk->GetArray("choices");
        const JsonObject* first =
            (choices && !choices->empty()) ? choices->front().AsObject() : nullptr;
        const JsonObject* delta = first ? first->GetObject("delta") : nullptr;
        text = delta ? delta->GetString("content") : nullptr;
    }
    if (text == nullptr || text->empty()) return {};

    std::string event = "event: content_block_delta\ndata: ";
    AppendContentBlockDeltaPayload(event, *text);
    return event;
}

}  // namespace tavro
