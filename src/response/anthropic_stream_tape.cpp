// The converted stream on the token tape: each OpenAI chunk is read from its tape, with what
// the sentence buffer did to its text taken from the buffer step, so the chunk is neither
// decoded into a tree nor written again; and the events of blocks are written by hand, in
// the encoder's member order and with its escapes.
#include "json/json_tape.hpp"
#include "response/anthropic_stream.hpp"
#include "response/postprocess.hpp"
#include "response/stream_chunk.hpp"

namespace tavro {
namespace {

constexpr uint32_t kNone = JsonTape::kNone;

// The first choice of a chunk when it is an object, else kNone.
uint32_t FirstChoice(const JsonTape& chunk) {
    if (chunk.kind(0) != TapeKind::Object) return kNone;
    const uint32_t first = chunk.First(chunk.FindKind(0, "choices", TapeKind::Array));
    return first != kNone && chunk.kind(first) == TapeKind::Object ? first : kNone;
}

// A value of the usage as the tree holds it: numbers straight from the tape, anything else
// (rare: counts are numbers) decoded on its own.
JsonValue ValueAt(const JsonTape& chunk, uint32_t value) {
    if (chunk.kind(value) == TapeKind::Number) return JsonValue(chunk.Number(value));
    Result<JsonValue> decoded = DecodeJson(chunk.Json(value));
    return decoded ? std::move(*decoded) : JsonValue();
}

std::optional<std::string_view> StringAt(const JsonTape& chunk, uint32_t object,
                                         std::string_view key, std::string& scratch) {
    const uint32_t text = chunk.FindKind(object, key, TapeKind::String);
    if (text == kNone) return std::nullopt;
    return chunk.String(text, scratch);
}

}  // namespace

void AnthropicStreamConverter::Chunk(const JsonTape& chunk, StreamPieces& out,
                                     const ChunkTextChange* change) {
    if (chunk.kind(0) != TapeKind::Object) return;
    const uint32_t first = FirstChoice(chunk);
    if (change != nullptr && (change->kind == ChunkTextChange::kNone || change->choice != first)) {
        change = nullptr;  // the first choice's text is as the chunk has it
    }
    const uint32_t delta = chunk.FindKind(first, "delta", TapeKind::Object);
    // A finishing choice without a delta gets one for the held text.
    if (delta != kNone || (change != nullptr && change->kind == ChunkTextChange::kSet)) {
        DeltaOnTape(chunk, delta, change, out);
    }
    if (const uint32_t finish = chunk.FindKind(first, "finish_reason", TapeKind::String);
        finish != kNone) {
        std::string scratch;
        stop_reason_ = StopReasonFor(chunk.String(finish, scratch));
    }
    if (const uint32_t usage = chunk.FindKind(0, "usage", TapeKind::Object); usage != kNone) {
        UsageOnTape(chunk, usage);
    }
}

void AnthropicStreamConverter::DeltaOnTape(const JsonTape& chunk, uint32_t delta,
                                           const ChunkTextChange* change, StreamPieces& out) {
    std::string scratch;
    if (change == nullptr) {
        if (const uint32_t text = chunk.FindKind(delta, "content", TapeKind::String);
            text != kNone) {
            Text(chunk.String(text, scratch), out);
        }
    } else if (change->kind != ChunkTextChange::kErased) {
        Text(change->text, out);
    }
    if (delta == kNone) return;
    if (const uint32_t reasoning = ReasoningText(chunk, delta); reasoning != kNone) {
        Reasoning(chunk.String(reasoning, scratch), out);
    }
    const uint32_t calls = chunk.FindKind(delta, "tool_calls", TapeKind::Array);
    if (calls == kNone) return;
    std::string id_scratch;
    std::string name_scratch;
    double position = 0;
    for (uint32_t call = chunk.First(calls); call != kNone;
         call = chunk.NextElement(calls, call), ++position) {
        if (chunk.kind(call) != TapeKind::Object) continue;
        ToolDelta read;
        const uint32_t index = chunk.FindKind(call, "index", TapeKind::Number);
        read.key = index != kNone ? chunk.Number(index) : position;
        read.id = StringAt(chunk, call, "id", id_scratch);
        const uint32_t function = chunk.FindKind(call, "function", TapeKind::Object);
        read.name = StringAt(chunk, function, "name", name_scratch);
        read.piece = StringAt(chunk, function, "arguments", scratch).value_or(std::string_view());
        OnToolDelta(read, out);
    }
    Advance(out);
}

void AnthropicStreamConverter::UsageOnTape(const JsonTape& chunk, uint32_t usage) {
    const uint32_t completion = chunk.Find(usage, "completion_tokens");
    output_tokens_ = (completion == kNone || chunk.kind(completion) == TapeKind::Null)
                         ? JsonValue(0)
                         : ValueAt(chunk, completion);
    if (const uint32_t prompt = chunk.Find(usage, "prompt_tokens");
        prompt != kNone && chunk.kind(prompt) != TapeKind::Null) {
        input_tokens_ = ValueAt(chunk, prompt);
    }
    const uint32_t details = chunk.FindKind(usage, "prompt_tokens_details", TapeKind::Object);
    if (const uint32_t cached = chunk.FindKind(details, "cached_tokens", TapeKind::Number);
        cached != kNone) {
        cached_tokens_ = JsonValue(chunk.Number(cached));
    }
}

bool AnthropicStreamConverter::CarriesOtherBlocks(const JsonTape& chunk) {
    const uint32_t delta = chunk.FindKind(FirstChoice(chunk), "delta", TapeKind::Object);
    if (delta == kNone) return false;
    const uint32_t calls = chunk.FindKind(delta, "tool_calls", TapeKind::Array);
    return (calls != kNone && chunk[calls].count != 0) || ReasoningText(chunk, delta) != kNone;
}

// The payloads below are what the tree path encodes for the same events, members sorted.

void AnthropicStreamConverter::WriteBlockStart(const ToolCall* call, StreamPieces& out) {
    std::string& piece = out.Text();
    AppendEventHead(piece, "content_block_start");
    if (call != nullptr) {
        piece += R"({"content_block":{"id":)";
        AppendJsonString(piece, call->id);
        piece += R"(,"input":{},"name":)";
        AppendJsonString(piece, call->name);
        piece += R"(,"type":"tool_use"})";
    } else if (open_ == Block::kThinking) {
        piece += R"({"content_block":{"signature":"","thinking":"","type":"thinking"})";
    } else {
        piece += R"({"content_block":{"text":"","type":"text"})";
    }
    piece += R"(,"index":)";
    AppendJsonNumber(piece, open_index_);
    piece += R"(,"type":"content_block_start"})";
    piece += kEventEnd;
    out.End();
}

void AnthropicStreamConverter::WriteBlockStop(StreamPieces& out) {
    std::string& piece = out.Text();
    AppendEventHead(piece, "content_block_stop");
    piece += R"({"index":)";
    AppendJsonNumber(piece, open_index_);
    piece += R"(,"type":"content_block_stop"})";
    piece += kEventEnd;
    out.End();
}

void AnthropicStreamConverter::WriteBlockDelta(std::string_view key, std::string_view type,
                                               std::string_view text, StreamPieces& out) {
    std::string& piece = out.Text();
    piece += kTextDeltaEventPrefix;
    piece += R"({"delta":{")";
    piece += key;
    piece += R"(":)";
    AppendJsonString(piece, text);
    piece += R"(,"type":")";
    piece += type;
    piece += R"("},"index":)";
    AppendJsonNumber(piece, open_index_);
    piece += R"(,"type":"content_block_delta"})";
    piece += kEventEnd;
    out.End();
}

ChunkResult AnthropicConvertedStreamForm::RewriteTape(const JsonTape& tape, TapeEdits& edits,
                                                      StreamPieces& out) {
    ChunkTextChange change;
    const ChunkResult result =
        BufferStreamChunkOnTape(tape, edits, requested_model_, buffer_, change);
    if (result != ChunkResult::kData) return result;
    // As on the tree: held text ends the text block before a thinking or tool block opens.
    if (!buffer_.pendingText.empty() && AnthropicStreamConverter::CarriesOtherBlocks(tape)) {
        Flush(out);
    }
    converter_.Chunk(tape, out, &change);
    return ChunkResult::kWritten;
}

}  // namespace tavro
