#include "response/anthropic_convert.hpp"

#include "common/log.hpp"
#include "config/config.hpp"
#include "json/json.hpp"

namespace tavro {
namespace {

std::string_view StopReasonFor(std::string_view finish_reason) {
    if (finish_reason == "stop") return "end_turn";
    if (finish_reason == "length") return "max_tokens";
    if (finish_reason == "tool_calls") return "tool_use";
    return finish_reason;
}

}  // namespace

std::string ConvertOpenAIToAnthropic(const Config& config, std::string_view body,
                                     std::string_view requestedModel) {
    Result<JsonValue> decoded = DecodeJsonObject(body);
    if (!decoded) {
        Log("⚠️ 无法解析 OpenAI 响应: {}", decoded.error().message);
        return std::string(body);
    }
    // The literal null converts like an answer without members.
    static const JsonObject kNoMembers;
    const JsonObject& answer = decoded->AsObject() ? *decoded->AsObject() : kNoMembers;

    JsonObject result;
    result.Set("stop_sequence", nullptr);
    result.Set("id", answer.Get("id"));
    result.Set("type", "message");
    result.Set("role", "assistant");
    result.Set("model", requestedModel);
    result.Set("stop_reason", "end_turn");

    const JsonArray* choices = answer.GetArray("choices");
    const JsonObject* first =
        (choices && !choices->empty()) ? choices->front().AsObject() : nullptr;
    if (first != nullptr) {
        const JsonObject* message = first->GetObject("message");
        if (const std::string* text = message ? message->GetString("content") : nullptr) {
            JsonObject block;
            block.Set("type", "text");
            block.Set("text", config.ReplaceKeywords(*text));
            result.Set("content", JsonArray{JsonValue(std::move(block))});
        }
        if (const std::string* finish = first->GetString("finish_reason")) {
            result.Set("stop_reason", StopReasonFor(*finish));
        }
    }

    if (const JsonObject* usage = answer.GetObject("usage")) {
        JsonObject counts;
        counts.Set("input_tokens", usage->Get("prompt_tokens"));
        counts.Set("output_tokens", usage->Get("completion_tokens"));
        result.Set("usage", std::move(counts));
    }

    Result<std::string> encoded = EncodeJson(JsonValue(std::move(result)));
    if (!encoded) {
        Log("⚠️ 无法序列化 Anthropic 响应: {}", encoded.error().message);
        return std::string(body);
    }
    Log("✅ 格式转换完成: OpenAI → Anthropic");
    return std::move(encoded).value();
}

}  // namespace tavro
