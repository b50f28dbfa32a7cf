// The conversion of a whole answer on the document tree, as it was before the tape: kept as
// the reference the tape conversion is tested and fuzzed against.
#include <cassert>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "json/json.hpp"
#include "response/anthropic_stream.hpp"
#include "response/postprocess.hpp"
#include "response/postprocess_tree.hpp"

namespace tavro::tree_reference {
namespace {

// A tool_use block for one OpenAI tool call. The arguments text becomes the input object;
// arguments that are not a JSON object give an empty input and a warning line.
JsonValue ToolUseBlock(const JsonObject& call) {
    const JsonObject* function = call.GetObject("function");
    const std::string* name = function ? function->GetString("name") : nullptr;
    const std::string* arguments = function ? function->GetString("arguments") : nullptr;
    JsonValue input = JsonObject();
    if (arguments != nullptr && !arguments->empty()) {
        Result<JsonValue> decoded = DecodeJsonObject(*arguments);
        if (decoded && decoded->IsObject()) {
            input = std::move(*decoded);
        } else {
            Log("⚠️ 工具调用参数不是 JSON 对象，input 置为 {{}}: {} ({})",
                Shown(name ? std::string_view(*name) : std::string_view()),
                Shown(FormatJsonPlain(&call.Get("id"))));
        }
    }
    JsonObject block;
    block.Set("type", "tool_use");
    block.Set("id", call.Get("id"));
    block.Set("name", name ? std::string_view(*name) : std::string_view());
    block.Set("input", std::move(input));
    return block;
}

// The blocks of the first choice's message: its reasoning, its text, then its tool calls.
JsonArray ContentBlocks(const Config& config, const JsonObject* message) {
    JsonArray content;
    if (message == nullptr) return content;
    if (const std::string* reasoning = ReasoningText(*message)) {
        JsonObject block;
        block.Set("type", "thinking");
        block.Set("thinking", *reasoning);
        block.Set("signature", "");  // a chat-completions upstream signs no reasoning
        content.emplace_back(std::move(block));
    }
    const std::string* text = message->GetString("content");
    if (text != nullptr && !text->empty()) {
        JsonObject block;
        block.Set("type", "text");
        block.Set("text", config.ReplaceKeywords(*text));
        content.emplace_back(std::move(block));
    }
    if (const JsonArray* calls = message->GetArray("tool_calls")) {
        for (const JsonValue& call : *calls) {
            if (const JsonObject* entry = call.AsObject()) content.push_back(ToolUseBlock(*entry));
        }
    }
    return content;
}

JsonObject UsageCounts(const JsonObject& usage) {
    JsonObject counts;
    counts.Set("input_tokens", usage.Get("prompt_tokens"));
    counts.Set("output_tokens", usage.Get("completion_tokens"));
    CountCachedTokens(CachedTokens(usage), counts);
    return counts;
}

}  // namespace

std::string ConvertOpenAIToAnthropic(const Config& config, std::string body,
                                     std::string_view requestedModel) {
    Result<JsonValue> decoded = DecodeJsonObject(body);
    if (!decoded) {
        Log("⚠️ 无法解析 OpenAI 响应: {}", decoded.error().message);
        return body;
    }
    std::string().swap(body);
    // The literal null converts like an answer without members.
    static const JsonObject kNoMembers;
    const JsonObject& answer = decoded->AsObject() ? *decoded->AsObject() : kNoMembers;

    JsonObject result;
    result.Set("stop_sequence", nullptr);
    result.Set("id", answer.Get("id"));
    result.Set("type", "message");
    result.Set("role", "assistant");
    result.Set("model", requestedModel);  // a message of its own: the name as it is
    result.Set("stop_reason", "end_turn");

    const JsonArray* choices = answer.GetArray("choices");
    const JsonObject* first =
        (choices && !choices->empty()) ? choices->front().AsObject() : nullptr;
    JsonArray content;
    if (first != nullptr) {
        content = ContentBlocks(config, first->GetObject("message"));
        if (const std::string* finish = first->GetString("finish_reason")) {
            result.Set("stop_reason", StopReasonFor(*finish));
        }
    }
    // Always an array: clients reject a message without one.
    result.Set("content", std::move(content));

    if (const JsonObject* usage = answer.GetObject("usage")) {
        result.Set("usage", UsageCounts(*usage));
    }

    *decoded = JsonValue();  // all of the answer that is needed is in `result` now

    Result<std::string> encoded = EncodeJson(JsonValue(std::move(result)));
    assert(encoded && "the numbers come from a decoded document and are finite");
    Log("✅ 格式转换完成: OpenAI → Anthropic");
    return std::move(encoded).value();
}

}  // namespace tavro::tree_reference
