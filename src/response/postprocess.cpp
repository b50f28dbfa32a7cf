#include "response/postprocess.hpp"

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "response/client_model.hpp"

namespace tavro {
namespace {

// The entries of a non-empty "tool_calls" array of `holder` get "type": "function" when
// they carry no "type" member; returns the array, or nullptr when there is none.
JsonArray* TypeToolCalls(JsonObject* holder) {
    if (holder == nullptr) return nullptr;
    JsonArray* calls = holder->GetArray("tool_calls");
    if (calls == nullptr || calls->empty()) return nullptr;
    for (JsonValue& call : *calls) {
        JsonObject* entry = call.AsObject();
        if (entry != nullptr && !entry->Contains("type")) entry->Set("type", "function");
    }
    return calls;
}

// Gives the object entries of a non-empty "tool_calls" array of `holder` "type":
// "function" when they carry no "type" member (unless `edits` is null); returns the array,
// or kNone when there is none.
uint32_t TypeToolCalls(const JsonTape& tape, uint32_t holder, TapeEdits* edits) {
    const uint32_t calls = tape.FindKind(holder, "tool_calls", TapeKind::Array);
    if (calls == JsonTape::kNone || tape[calls].count == 0) return JsonTape::kNone;
    if (edits == nullptr) return calls;
    for (uint32_t call = tape.First(calls); call != JsonTape::kNone;
         call = tape.NextElement(calls, call)) {
        if (tape.kind(call) == TapeKind::Object && tape.Find(call, "type") == JsonTape::kNone) {
            edits->SetRaw(tape, call, "type", R"("function")");
        }
    }
    return calls;
}

// Replaces keywords in the string at `text` when it is not empty; true when that changed
// it (only then is a new text written).
bool ReplaceText(const Config& config, const JsonTape& tape, uint32_t text, TapeEdits& edits) {
    // Switched off, the replacement returns the text and writes a line only at debug level:
    // without that line to write, there is nothing to copy the text for.
    if (!config.KeywordReplaceEnabled && !configManager.IsDebugLog()) return false;
    std::string scratch;
    const std::string_view current = tape.String(text, scratch);
    if (current.empty()) return false;
    std::string replaced = config.ReplaceKeywords(std::string(current));
    if (replaced == current) return false;
    edits.ReplaceString(text, replaced);
    return true;
}

void RewriteOpenAIChoices(const Config& config, const JsonTape& tape, uint32_t choices,
                          TapeEdits& edits) {
    LogDebug("📋 处理 {} 个 choice (OpenAI 格式)", tape[choices].count);
    ProcessToolCallsInResponse(tape, choices, &edits);
    size_t i = 0;
    for (uint32_t choice = tape.First(choices); choice != JsonTape::kNone;
         choice = tape.NextElement(choices, choice), ++i) {
        const uint32_t message = tape.FindKind(choice, "message", TapeKind::Object);
        const uint32_t content = tape.FindKind(message, "content", TapeKind::String);
        if (content == JsonTape::kNone || tape[content].begin == tape[content].end) continue;
        LogDebug("💬 处理 message.content (choice {})", i);
        if (ReplaceText(config, tape, content, edits)) LogDebug("✅ choice {} 内容已替换", i);
    }
}

void RewriteAnthropicContent(const Config& config, const JsonTape& tape, uint32_t content,
                             TapeEdits& edits) {
    LogDebug("📋 处理 Anthropic 格式响应，content 数组长度: {}", tape[content].count);
    size_t i = 0;
    for (uint32_t block = tape.First(content); block != JsonTape::kNone;
         block = tape.NextElement(content, block), ++i) {
        const uint32_t type = tape.FindKind(block, "type", TapeKind::String);
        if (type == JsonTape::kNone || !tape.StringEquals(type, "text")) continue;
        const uint32_t text = tape.FindKind(block, "text", TapeKind::String);
        if (text == JsonTape::kNone || tape[text].begin == tape[text].end) continue;
        LogDebug("💬 处理 content[{}].text (Anthropic)", i);
        if (ReplaceText(config, tape, text, edits)) LogDebug("✅ content[{}] 内容已替换", i);
    }
}

// A value as a log line shows it; the value (a count, mostly) is decoded on its own.
std::string PlainValue(const JsonTape& tape, uint32_t value) {
    if (value == JsonTape::kNone) return FormatJsonPlain(nullptr);
    Result<JsonValue> decoded = DecodeJson(tape.Json(value));
    return FormatJsonPlain(decoded ? &*decoded : nullptr);
}

// Neither "choices" nor "content" holds anything: typically an Anthropic tool-call answer
// or an answer of another endpoint (embeddings and the like).
void LogEmptyAnswer(const JsonTape& tape) {
    LogDebug("ℹ️ Anthropic 格式空响应 (content: null)，可能是工具调用响应");
    if (!configManager.IsDebugLog()) return;
    if (const uint32_t stop = tape.FindKind(0, "stop_reason", TapeKind::String);
        stop != JsonTape::kNone) {
        std::string scratch;
        LogDebug("🛑 停止原因: {}", Shown(tape.String(stop, scratch)));
    }
    if (const uint32_t usage = tape.FindKind(0, "usage", TapeKind::Object);
        usage != JsonTape::kNone) {
        LogDebug("📊 Token 使用: 输入={}, 输出={}",
                 Shown(PlainValue(tape, tape.Find(usage, "input_tokens"))),
                 Shown(PlainValue(tape, tape.Find(usage, "output_tokens"))));
    }
}

}  // namespace

void ProcessToolCallsInResponse(JsonArray& choices) {
    for (JsonValue& element : choices) {
        JsonObject* choice = element.AsObject();
        if (choice == nullptr) continue;
        if (JsonArray* calls = TypeToolCalls(choice->GetObject("message"))) {
            Log("🔧 响应包含工具调用: {} 个", calls->size());
        }
        TypeToolCalls(choice->GetObject("delta"));
    }
}

void ProcessToolCallsInResponse(const JsonTape& tape, uint32_t choices, TapeEdits* edits) {
    for (uint32_t choice = tape.First(choices); choice != JsonTape::kNone;
         choice = tape.NextElement(choices, choice)) {
        if (tape.kind(choice) != TapeKind::Object) continue;
        const uint32_t message = tape.FindKind(choice, "message", TapeKind::Object);
        if (const uint32_t calls = TypeToolCalls(tape, message, edits); calls != JsonTape::kNone) {
            Log("🔧 响应包含工具调用: {} 个", tape[calls].count);
        }
        if (edits != nullptr) {
            TypeToolCalls(tape, tape.FindKind(choice, "delta", TapeKind::Object), edits);
        }
    }
}

bool ScanWholeAnswer(JsonTape& tape, std::string_view body, TokenUsage* usage) {
    if (Result<void> scanned = tape.ScanObject(body); !scanned) {
        Log("⚠️ 无法解析响应JSON: {}", scanned.error().message);
        if (usage != nullptr) *usage = UsageOfAnswer(body);
        return false;
    }
    if (usage != nullptr) *usage = UsageOfAnswer(tape);
    return true;
}

namespace {

std::string Postprocess(const Config& config, std::string body, std::string_view requestedModel,
                        TokenUsage* usage) {
    TapeLease lease;
    JsonTape& tape = lease.tape();
    if (!ScanWholeAnswer(tape, body, usage)) return body;
    LogDebug("🔧 开始后处理响应");

    // The literal null is a document without members that takes no new ones: every
    // lookup in it finds nothing and the edits leave it alone.
    TapeEdits& edits = lease.edits();
    if (!requestedModel.empty() && !tape.IsNullDocument()) {
        edits.SetString(tape, 0, "model", requestedModel);
        LogDebug("🔄 还原模型ID: {}", Shown(requestedModel));
    }

    const uint32_t choices = tape.FindKind(0, "choices", TapeKind::Array);
    const uint32_t content = tape.Find(0, "content");
    if (choices != JsonTape::kNone) {
        RewriteOpenAIChoices(config, tape, choices, edits);
    } else if (content != JsonTape::kNone && tape.kind(content) == TapeKind::Array) {
        RewriteAnthropicContent(config, tape, content, edits);
    } else if (content != JsonTape::kNone && tape.kind(content) != TapeKind::Null) {
        Log("⚠️ 响应中没有 choices 或 content 字段");
        Log("🔍 响应内容: {}", Cut(body, 500));
    } else {
        LogEmptyAnswer(tape);
    }
    return EncodeTape(tape, &edits);
}

}  // namespace

std::string PostprocessResponse(const Config& config, std::string body,
                                std::string_view requestedModel) {
    return Postprocess(config, std::move(body), requestedModel, nullptr);
}

std::string PostprocessResponseCountingUsage(const Config& config, std::string body,
                                             std::string_view requestedModel, TokenUsage& usage) {
    return Postprocess(config, std::move(body), requestedModel, &usage);
}

const std::string* ReasoningText(const JsonObject& message) {
    for (std::string_view key : {"reasoning_content", "reasoning"}) {
        const std::string* text = message.GetString(key);
        if (text != nullptr && !text->empty()) return text;
    }
    return nullptr;
}

uint32_t ReasoningText(const JsonTape& tape, uint32_t holder) {
    for (std::string_view key : {"reasoning_content", "reasoning"}) {
        const uint32_t text = tape.FindKind(holder, key, TapeKind::String);
        if (text != JsonTape::kNone && tape[text].begin != tape[text].end) return text;
    }
    return JsonTape::kNone;
}

}  // namespace tavro
