/*
 * Turns a stream of OpenAI chat-completion chunks into the events of one Anthropic message. Start
 * opens the message, Chunk opens, feeds and stops content blocks as deltas arrive, and End stops
 * what is open and writes the final counts. Only one block is open at a time, so tool calls that
 * arrive side by side are kept and opened in order of first appearance, and text or reasoning that
 * follows a call waits for CloseBlocks. The stream form at the end runs each chunk through the
 * sentence buffer first, then through the converter.
 */
#include "response/anthropic_stream.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include "common/text.hpp"
#include "config/config.hpp"
#include "response/postprocess.hpp"
#include "response/stream_chunk.hpp"

namespace tavro {
namespace {

JsonObject TypedPayload(std::string_view type) {
    JsonObject payload;
    payload.Set("type", type);
    return payload;
}

// Start has no upstream chunk to take an id from, so the clock supplies one: 1.5 seconds past the
// epoch gives "msg_1500000000".
std::string MessageId(std::chrono::system_clock::time_point now) {
    const int64_t nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    return "msg_" + std::to_string(nanos);
}

void AddEvent(StreamPieces& out, std::string_view name, JsonObject payload) {
    out.Add(sendAnthropicStreamEvent(name, std::move(payload)));
}

// Start, delta and stop events of a block must all carry the same index, which is how the client
// matches them.
JsonObject BlockEvent(std::string_view type, int index) {
    JsonObject payload = TypedPayload(type);
    payload.Set("index", index);
    return payload;
}

// The content_block of a block's content_block_start: a tool_use block for `call`, else a
// thinking or a text block. A chat-completions upstream signs no reasoning: the signature
// stays empty.
template <typename Call>
JsonObject ContentBlock(bool thinking, const Call* call) {
    // The id and name go out only here, as they stand when the block opens. The input starts as an
    // empty object; the arguments follow as input_json_delta events.
    if (call != nullptr) {
        JsonObject block = TypedPayload("tool_use");
        block.Set("id", call->id);
        block.Set("name", call->name);
        block.Set("input", JsonObject());
        return block;
    }
    JsonObject block = TypedPayload(thinking ? "thinking" : "text");
    block.Set(thinking ? "thinking" : "text", "");
    if (thinking) block.Set("signature", "");
    return block;
}

// Gives null when any step is missing: no object, no choices, a first choice that is not an
// object, or no delta. Later choices are ignored, as in Chunk.
const JsonObject* FirstDelta(const JsonValue& chunk) {
    const JsonObject* object = chunk.AsObject();
    const JsonArray* choices = object ? object->GetArray("choices") : nullptr;
    const JsonObject* first =
        (choices && !choices->empty()) ? choices->front().AsObject() : nullptr;
    return first ? first->GetObject("delta") : nullptr;
}

}  // namespace

// A reason without a counterpart is passed on unchanged. The returned view then points into
// `finish_reason`, so it must not outlive that text.
std::string_view StopReasonFor(std::string_view finish_reason) {
    if (finish_reason == "stop") return "end_turn";
    if (finish_reason == "length") return "max_tokens";
    if (finish_reason == "tool_calls") return "tool_use";
    if (finish_reason == "content_filter") return "refusal";
    return finish_reason;
}

// Null means the upstream gave no count, which differs from a count of 0: CountCachedTokens adds
// no member for null but writes the 0.
JsonValue CachedTokens(const JsonObject& usage) {
    const JsonObject* details = usage.GetObject("prompt_tokens_details");
    const JsonValue* cached = details ? details->Find("cached_tokens") : nullptr;
    return (cached != nullptr && cached->IsNumber()) ? *cached : JsonValue();
}

// "input_tokens" must already be in `counts` to be reduced: 100 with 30 cached becomes 70, beside
// 30 cache reads. If it is absent or not a number, only the cache reads are added.
void CountCachedTokens(const JsonValue& cached, JsonObject& counts) {
    const double* reads = cached.AsNumber();
    if (reads == nullptr) return;
    counts.Set("cache_read_input_tokens", *reads);
    const JsonValue* input = counts.Find("input_tokens");
    if (const double* prompt = input ? input->AsNumber() : nullptr) {
        // A difference that overflows (1e308 less -1e308) cannot be written: the prompt's
        // count stays as it came.
        if (const double rest = UncachedTokens(*prompt, *reads); std::isfinite(rest)) {
            counts.Set("input_tokens", rest);
        }
    }
}

// Never below zero: 30 prompt tokens with 50 cached give 0. The result can still be infinite, so
// callers test it before writing.
double UncachedTokens(double prompt, double cached) { return std::max(0.0, prompt - cached); }

// The state lasts between calls because a piece may break off anywhere, even after a backslash.
// Brackets inside strings do not count: {"a":"} leaves depth 1 inside a string, and a following "}
// closes both.
void AnthropicStreamConverter::JsonDepth::Feed(std::string_view piece) {
    for (char c : piece) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // Depth is 0 both before the first bracket and after the last; this flag tells the two
            // apart.
            started = true;
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            // Both kinds of bracket share one counter, and a closing one at depth 0 is ignored, so
            // the depth cannot go negative.
            --depth;
        }
    }
}

// Must be the first call for a stream. The counts are zeros because the upstream's figures are not
// known yet; End sends them in message_delta.
void AnthropicStreamConverter::Start(std::string_view model,
                                     std::chrono::system_clock::time_point now, StreamPieces& out) {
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
    AddEvent(out, "message_start", std::move(start));
    AddEvent(out, "ping", TypedPayload("ping"));
    LogDebug("📤 已发送 Anthropic 流式开始事件 (message_start + ping)");
}

void AnthropicStreamConverter::Text(std::string_view text, StreamPieces& out) {
    if (text.empty()) return;
    // Once a tool call has been seen, a text block would stop the tool's block while arguments may
    // still be on their way, so the text waits for CloseBlocks.
    if (!calls_.empty()) {
        late_text_ += text;
        return;
    }
    if (open_ != Block::kText) OpenTextBlock(out);
    AddTextDelta(text, out);
}

void AnthropicStreamConverter::Reasoning(std::string_view text, StreamPieces& out) {
    if (text.empty()) return;
    if (!calls_.empty()) {
        late_reasoning_ += text;
        return;
    }
    // Going back and forth opens a new block each time: reasoning, text, reasoning gives blocks 0,
    // 1 and 2.
    if (open_ != Block::kThinking) OpenThinkingBlock(out);
    AddThinkingDelta(text, out);
}

// Within one chunk, text is handled before reasoning and reasoning before tool calls. A chunk that
// is not an object is skipped.
void AnthropicStreamConverter::Chunk(const JsonValue& chunk, StreamPieces& out) {
    const JsonObject* object = chunk.AsObject();
    if (object == nullptr) return;
    const JsonArray* choices = object->GetArray("choices");
    const JsonObject* first =
        (choices && !choices->empty()) ? choices->front().AsObject() : nullptr;
    if (const JsonObject* delta = first ? first->GetObject("delta") : nullptr) {
        if (const std::string* text = delta->GetString("content")) Text(*text, out);
        if (const std::string* reasoning = ReasoningText(*delta)) Reasoning(*reasoning, out);
        if (const JsonArray* calls = delta->GetArray("tool_calls")) {
            for (size_t i = 0; i < calls->size(); ++i) {
                if (const JsonObject* call = (*calls)[i].AsObject()) {
                    OnToolDelta(*call, static_cast<double>(i), out);
                }
            }
            // Runs after every call of the chunk is recorded, so a block opens with all the
            // arguments this chunk brought for it.
            Advance(out);
        }
    }
    if (const std::string* finish = first ? first->GetString("finish_reason") : nullptr) {
        stop_reason_ = StopReasonFor(*finish);
    }
    // Read apart from the choices, since a usage chunk may come with an empty choices array. A
    // missing output count becomes 0, while a missing prompt or cached count leaves the earlier
    // value in place.
    if (const JsonObject* usage = object->GetObject("usage")) {
        const JsonValue& completion = usage->Get("completion_tokens");
        output_tokens_ = completion.IsNull() ? JsonValue(0) : completion;
        if (const JsonValue& prompt = usage->Get("prompt_tokens"); !prompt.IsNull()) {
            input_tokens_ = prompt;
        }
        if (JsonValue cached = CachedTokens(*usage); !cached.IsNull()) {
            cached_tokens_ = std::move(cached);
        }
    }
}

void AnthropicStreamConverter::OnToolDelta(const JsonObject& delta, double position,
                                           StreamPieces& out) {
    ToolDelta read;
    // Without an index, the delta's place in the array identifies the call: the second entry gets
    // key 1.
    read.key = delta.GetNumber("index").value_or(position);
    const JsonObject* function = delta.GetObject("function");
    if (const std::string* id = delta.GetString("id")) read.id = *id;
    const std::string* name = function ? function->GetString("name") : nullptr;
    if (name != nullptr) read.name = *name;
    const std::string* arguments = function ? function->GetString("arguments") : nullptr;
    if (arguments != nullptr) read.piece = *arguments;
    OnToolDelta(read, out);
}

// `calls_` is in order of first appearance and the key is only matched, not used as a position.
// Calls below `opened_calls_` have had their block opened; the rest are waiting.
void AnthropicStreamConverter::OnToolDelta(const ToolDelta& delta, StreamPieces& out) {
    const std::string_view piece = delta.piece;
    size_t at = 0;
    while (at < calls_.size() && calls_[at].key != delta.key) ++at;
    if (at == calls_.size()) {
        if (calls_.empty()) StopOpenBlock(out);  // the open block ends before the first call
        calls_.emplace_back().key = delta.key;
    }
    ToolCall& call = calls_[at];
    // The id and the name come with a call's first delta; a later one fills what is missing.
    if (delta.id && call.id.empty()) call.id = *delta.id;
    if (delta.name && call.name.empty()) call.name = *delta.name;
    // Fed for waiting calls too, so that Advance can tell at once whether a call it has just
    // opened is already complete.
    call.depth.Feed(piece);
    // With one call opened, pieces for call 0 go straight out while its block is open, and pieces
    // for calls 1 and up are kept until their turn.
    if (at >= opened_calls_) {
        call.kept += piece;
    } else if (at + 1 == opened_calls_ && open_ == Block::kTool) {
        AddJsonDelta(piece, out);
    } else if (!piece.empty()) {
        // Its block was stopped because its arguments had come whole: more can only spoil them.
        Log("⚠️ 工具调用 {} 的参数在其内容块结束后到达，已忽略: {}",
            Shown(call.name), Cut(piece, 50));
    }
}

// Opens a waiting call when no tool block is open or when the open one has its whole arguments. If
// two calls arrive complete in one chunk, both open in this loop. The last block stays open until
// another call comes or CloseBlocks runs.
void AnthropicStreamConverter::Advance(StreamPieces& out) {
    while (opened_calls_ < calls_.size() &&
           (open_ != Block::kTool || calls_[opened_calls_ - 1].depth.Complete())) {
        OpenNextCall(out);
    }
}

// The caller must have checked that a call is waiting. Moving `opened_calls_` on makes this the
// current call, so its later pieces are sent directly; what was kept so far goes out as one delta.
void AnthropicStreamConverter::OpenNextCall(StreamPieces& out) {
    StopOpenBlock(out);
    ToolCall& call = calls_[opened_calls_++];
    OpenBlock(Block::kTool, &call, out);
    AddJsonDelta(call.kept, out);
    call.kept.clear();
    call.kept.shrink_to_fit();
}

// Stops the previous block first, so starts and stops stay paired. Indexes are never reused, and
// `open_index_` is set before the start event that carries it.
void AnthropicStreamConverter::OpenBlock(Block kind, const ToolCall* call, StreamPieces& out) {
    StopOpenBlock(out);
    open_ = kind;
    open_index_ = next_index_++;
    if (hand_written_) return WriteBlockStart(call, out);
    JsonObject start = BlockEvent("content_block_start", open_index_);
    start.Set("content_block", ContentBlock(kind == Block::kThinking, call));
    AddEvent(out, "content_block_start", std::move(start));
}

void AnthropicStreamConverter::OpenTextBlock(StreamPieces& out) {
    OpenBlock(Block::kText, nullptr, out);
}

void AnthropicStreamConverter::OpenThinkingBlock(StreamPieces& out) {
    OpenBlock(Block::kThinking, nullptr, out);
}

// Does nothing when no block is open, so callers need not check. Clearing `open_` makes the next
// text or reasoning open a new block.
void AnthropicStreamConverter::StopOpenBlock(StreamPieces& out) {
    if (open_ == Block::kNone) return;
    if (hand_written_) {
        WriteBlockStop(out);
    } else {
        AddEvent(out, "content_block_stop", BlockEvent("content_block_stop", open_index_));
    }
    open_ = Block::kNone;
}

// Written directly into the output piece whatever `hand_written_` says, unlike the other deltas. A
// text block must be open, and callers leave out empty text.
void AnthropicStreamConverter::AddTextDelta(std::string_view text, StreamPieces& out) {
    std::string& piece = out.Text();
    piece += kTextDeltaEventPrefix;
    AppendContentBlockDeltaPayload(piece, text, open_index_);
    piece += kEventEnd;
    out.End();
}

void AnthropicStreamConverter::AddThinkingDelta(std::string_view text, StreamPieces& out) {
    if (hand_written_) return WriteBlockDelta("thinking", "thinking_delta", text, out);
    JsonObject delta = TypedPayload("thinking_delta");
    delta.Set("thinking", text);
    JsonObject event = BlockEvent("content_block_delta", open_index_);
    event.Set("delta", std::move(delta));
    AddEvent(out, "content_block_delta", std::move(event));
}

// A call's first delta often brings only its id and name; no event is sent for its empty
// arguments. A piece is sent as a string, so it need not be valid JSON by itself.
void AnthropicStreamConverter::AddJsonDelta(std::string_view piece, StreamPieces& out) {
    if (piece.empty()) return;
    if (hand_written_) return WriteBlockDelta("partial_json", "input_json_delta", piece, out);
    JsonObject delta = TypedPayload("input_json_delta");
    delta.Set("partial_json", piece);
    JsonObject event = BlockEvent("content_block_delta", open_index_);
    event.Set("delta", std::move(delta));
    AddEvent(out, "content_block_delta", std::move(event));
}

// Waiting calls are opened here even if the one before never completed, since no more arguments
// are expected. Held reasoning comes next, then held text. A second call finds nothing left and
// writes nothing.
void AnthropicStreamConverter::CloseBlocks(StreamPieces& out) {
    while (opened_calls_ < calls_.size()) OpenNextCall(out);
    if (!late_reasoning_.empty()) {
        OpenThinkingBlock(out);
        AddThinkingDelta(late_reasoning_, out);
        late_reasoning_.clear();
    }
    if (!late_text_.empty()) {
        OpenTextBlock(out);
        AddTextDelta(late_text_, out);
        late_text_.clear();
    }
    StopOpenBlock(out);
}

// All blocks must be stopped before message_delta. An upstream that sent no finish reason leaves
// `stop_reason_` at its earlier value.
void AnthropicStreamConverter::End(StreamPieces& out) {
    CloseBlocks(out);
    JsonObject delta;
    delta.Set("stop_reason", stop_reason_);
    delta.Set("stop_sequence", nullptr);
    JsonObject usage;
    usage.Set("output_tokens", output_tokens_);
    if (input_tokens_) usage.Set("input_tokens", *input_tokens_);
    // Comes after input_tokens is set, as it lowers that count: 100 prompt tokens with 80 cached
    // are reported as 20 and 80.
    CountCachedTokens(cached_tokens_, usage);
    JsonObject message_delta = TypedPayload("message_delta");
    message_delta.Set("delta", std::move(delta));
    message_delta.Set("usage", std::move(usage));
    AddEvent(out, "message_delta", std::move(message_delta));
    AddEvent(out, "message_stop", TypedPayload("message_stop"));
    LogDebug("📤 已发送 Anthropic 流式结束事件 (content_block_stop + message_delta + message_stop)");
}

// Tells whether the chunk would end an open text block. An empty tool_calls array does not count.
bool AnthropicStreamConverter::CarriesOtherBlocks(const JsonValue& chunk) {
    const JsonObject* delta = FirstDelta(chunk);
    if (delta == nullptr) return false;
    const JsonArray* calls = delta->GetArray("tool_calls");
    return (calls != nullptr && !calls->empty()) || ReasoningText(*delta) != nullptr;
}

void AnthropicConvertedStreamForm::Start(StreamPieces& out) {
    converter_.Start(requested_model_, buffer_.WallNow(), out);
}

// The buffer must see the chunk before the converter does, as it may hold the text back. Results
// other than kData are returned without reaching the converter.
ChunkResult AnthropicConvertedStreamForm::Rewrite(JsonValue& document, StreamPieces& out) {
    const ChunkResult result =
        PostprocessStreamChunkWithBuffer(document, requested_model_, buffer_);
    if (result != ChunkResult::kData) return result;
    // Held text ends the text block before a thinking or tool block opens. The chunk's own
    // text is empty then: it went into the held text.
    if (!buffer_.pendingText.empty() && AnthropicStreamConverter::CarriesOtherBlocks(document)) {
        // If "Hel" is held when the first tool call comes, it goes out in the text block and the
        // tool takes the next index. Flushed later, it would be put behind the tool calls.
        Flush(out);
    }
    converter_.Chunk(document, out);
    return ChunkResult::kWritten;
}

void AnthropicConvertedStreamForm::Flush(StreamPieces& out) {
    if (buffer_.pendingText.empty()) return;
    // Goes through Text, so held text released after a tool call joins the late text and keeps the
    // order of the blocks.
    converter_.Text(buffer_.Flush(), out);
}

// Writes the closing events of the message. The buffer is not flushed here, so held text must have
// gone through Flush before.
void AnthropicConvertedStreamForm::Done(StreamPieces& out) { converter_.End(out); }

// Only stops the blocks: without message_delta and message_stop, the client is not told that the
// message is complete.
void AnthropicConvertedStreamForm::End(StreamPieces& out) { converter_.CloseBlocks(out); }

}  // namespace tavro
