// The conversion of a whole answer on the token tape: the few members it needs are read from
// the answer's tape and the message is written by hand, members in the encoder's order;
// values carried over (the id, texts, counts) are written from the tape as EncodeJson would.
#include "response/anthropic_convert.hpp"

#include <algorithm>
#include <cmath>
#include <variant>

#include "common/log.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "json/json.hpp"
#include "json/json_tape.hpp"
#include "response/anthropic_stream.hpp"
#include "response/postprocess.hpp"

namespace tavro {
namespace {

constexpr uint32_t kNone = JsonTape::kNone;

// The value at `value` as the tree writes a member taken with Get: null when missing.
void AppendValueOrNull(std::string& out, const JsonTape& tape, uint32_t value) {
    if (value == kNone) {
        out += "null";
    } else {
        AppendTapeValue(out, tape, value);
    }
}

// The input of a tool_use block: the arguments text when it is one JSON object (written by
// the rules, as a decode and encode would), else {} and a warning line.
void AppendToolInput(std::string& out, const JsonTape& tape, uint32_t call, uint32_t name,
                     uint32_t arguments) {
    std::string text_scratch;
    const std::string_view text =
        arguments != kNone ? tape.String(arguments, text_scratch) : std::string_view();
    if (text.empty()) {
        out += "{}";
        return;
    }
    JsonTape input;
    if (input.ScanObject(text) && input.kind(0) == TapeKind::Object) {
        AppendTape(out, input);
        return;
    }
    out += "{}";
    std::string name_scratch;
    const uint32_t id = tape.Find(call, "id");
    Result<JsonValue> id_value =
        id != kNone ? DecodeJson(tape.Json(id)) : Result<JsonValue>(Error{});
    const JsonValue shown_id = id_value ? std::move(*id_value) : JsonValue();
    Log("⚠️ 工具调用参数不是 JSON 对象，input 置为 {{}}: {} ({})",
        Shown(name != kNone ? tape.String(name, name_scratch) : std::string_view()),
        Shown(FormatJsonPlain(&shown_id)));
}

// A tool_use block for one OpenAI tool call.
void AppendToolUseBlock(std::string& out, const JsonTape& tape, uint32_t call) {
    const uint32_t function = tape.FindKind(call, "function", TapeKind::Object);
    const uint32_t name = tape.FindKind(function, "name", TapeKind::String);
    out += R"({"id":)";
    AppendValueOrNull(out, tape, tape.Find(call, "id"));
    out += R"(,"input":)";
    AppendToolInput(out, tape, call, name, tape.FindKind(function, "arguments", TapeKind::String));
    out += R"(,"name":)";
    if (name != kNone) {
        AppendTapeValue(out, tape, name);
    } else {
        out += R"("")";
    }
    out += R"(,"type":"tool_use"})";
}

// The text block's text, keyword replaced. Switched off, the replacement gives the text back
// and writes a line only at the configuration's debug level: without that line the text is
// copied as it is.
void AppendReplacedText(std::string& out, const Config& config, const JsonTape& tape,
                        uint32_t text) {
    if (!config.KeywordReplaceEnabled && !config.IsDebugLog()) {
        AppendTapeValue(out, tape, text);
        return;
    }
    std::string scratch;
    AppendJsonString(out, config.ReplaceKeywords(std::string(tape.String(text, scratch))));
}

// The blocks of the first choice's message: its reasoning, its text, then its tool calls.
void AppendContentBlocks(std::string& out, const Config& config, const JsonTape& tape,
                         uint32_t message) {
    out += '[';
    bool first = true;
    auto next_block = [&] {
        if (!first) out += ',';
        first = false;
    };
    if (const uint32_t reasoning = ReasoningText(tape, message); reasoning != kNone) {
        next_block();
        // A chat-completions upstream signs no reasoning.
        out += R"({"signature":"","thinking":)";
        AppendTapeValue(out, tape, reasoning);
        out += R"(,"type":"thinking"})";
    }
    const uint32_t text = tape.FindKind(message, "content", TapeKind::String);
    if (text != kNone && tape[text].begin != tape[text].end) {
        next_block();
        out += R"({"text":)";
        AppendReplacedText(out, config, tape, text);
        out += R"(,"type":"text"})";
    }
    const uint32_t calls = tape.FindKind(message, "tool_calls", TapeKind::Array);
    for (uint32_t call = tape.First(calls); call != kNone; call = tape.NextElement(calls, call)) {
        if (tape.kind(call) != TapeKind::Object) continue;
        next_block();
        AppendToolUseBlock(out, tape, call);
    }
    out += ']';
}

// The counts of an Anthropic usage, cached prompt tokens apart (see CountCachedTokens).
void AppendUsageCounts(std::string& out, const JsonTape& tape, uint32_t usage) {
    const uint32_t prompt = tape.Find(usage, "prompt_tokens");
    const uint32_t details = tape.FindKind(usage, "prompt_tokens_details", TapeKind::Object);
    const uint32_t cached = tape.FindKind(details, "cached_tokens", TapeKind::Number);
    out += '{';
    if (cached != kNone) {
        out += R"("cache_read_input_tokens":)";
        AppendJsonNumber(out, tape.Number(cached));
        out += ',';
    }
    out += R"("input_tokens":)";
    const bool subtract =
        cached != kNone && prompt != kNone && tape.kind(prompt) == TapeKind::Number;
    const double input = subtract ? UncachedTokens(tape.Number(prompt), tape.Number(cached)) : 0.0;
    if (subtract && std::isfinite(input)) {
        AppendJsonNumber(out, input);
    } else {
        AppendValueOrNull(out, tape, prompt);
    }
    out += ',';
    out += R"("output_tokens":)";
    AppendValueOrNull(out, tape, tape.Find(usage, "completion_tokens"));
    out += '}';
}

}  // namespace

std::string ConvertOpenAIToAnthropic(const Config& config, std::string body,
                                     std::string_view requestedModel) {
    JsonTape tape;
    if (Result<void> scanned = tape.ScanObject(body); !scanned) {
        Log("⚠️ 无法解析 OpenAI 响应: {}", scanned.error().message);
        return body;
    }
    // The literal null converts like an answer without members: every lookup finds nothing.
    const uint32_t choices = tape.FindKind(0, "choices", TapeKind::Array);
    uint32_t first = tape.First(choices);
    if (first != kNone && tape.kind(first) != TapeKind::Object) first = kNone;

    std::string out;
    // The message is mostly the answer's texts: it seldom outgrows the answer.
    out.reserve(body.size() + 256);
    out += R"({"content":)";  // always an array: clients reject a message without one
    AppendContentBlocks(out, config, tape, tape.FindKind(first, "message", TapeKind::Object));
    out += R"(,"id":)";
    AppendValueOrNull(out, tape, tape.Find(0, "id"));
    out += R"(,"model":)";  // a message of its own: the name as it is
    AppendJsonString(out, requestedModel);
    out += R"(,"role":"assistant","stop_reason":)";
    std::string scratch;
    const uint32_t finish = tape.FindKind(first, "finish_reason", TapeKind::String);
    AppendJsonString(out,
                     finish != kNone ? StopReasonFor(tape.String(finish, scratch)) : "end_turn");
    out += R"(,"stop_sequence":null,"type":"message")";
    if (const uint32_t usage = tape.FindKind(0, "usage", TapeKind::Object); usage != kNone) {
        out += R"(,"usage":)";
        AppendUsageCounts(out, tape, usage);
    }
    out += '}';
    Log("✅ 格式转换完成: OpenAI → Anthropic");
    return out;
}

}  // namespace tavro
