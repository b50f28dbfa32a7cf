#pragma once
// Anthropic server-sent events made from an OpenAI chunk stream, for /v1/messages clients
// in the "openai" protocol mode. The client sees message_start, a text block at index 0
// (opened at once, then a ping) with its text deltas, one tool_use block per tool call with
// the argument pieces as input_json_delta events, then message_delta with the mapped stop
// reason and the upstream's token counts, and message_stop. Block indexes count up, and a
// block is stopped before the next one starts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "response/stream_pieces.hpp"

namespace tavro {

// One complete event: "event: " + eventName + "\ndata: " + payload encoding + "\n\n".
// Empty when the payload cannot be encoded (the event is then skipped).
std::string sendAnthropicStreamEvent(std::string_view eventName, JsonObject payload);

// Appends the content_block_delta payload with `text` as its text_delta:
// {"delta":{"text":TEXT,"type":"text_delta"},"index":INDEX,"type":"content_block_delta"}.
void AppendContentBlockDeltaPayload(std::string& out, std::string_view text, double index = 0);

// An OpenAI finish reason as an Anthropic stop reason: stop → end_turn, length → max_tokens,
// tool_calls → tool_use, anything else unchanged.
std::string_view StopReasonFor(std::string_view finish_reason);

// The events of one converted stream, each added to `out` as its own piece. Only the first
// choice of each chunk is read. Text arrives already keyword replaced (the sentence buffer
// is the stream rewriter's).
class AnthropicStreamConverter {
  public:
    // message_start (id "msg_" + nanoseconds since the Unix epoch at `now`; the model as
    // given, also when empty), content_block_start of the text block, and ping.
    void Start(std::string_view model, std::chrono::system_clock::time_point now,
               StreamPieces& out);
    // Text for the client: a text_delta of the text block. Text that comes after a tool
    // call has begun is kept for a text block of its own after the tool calls.
    void Text(std::string_view text, StreamPieces& out);
    // A decoded chunk: the first choice's text and tool-call deltas, its finish reason, and
    // the chunk's usage.
    void Chunk(const JsonValue& chunk, StreamPieces& out);
    // Stops the open block and gives out every call and text still kept back; the message
    // itself stays open (a body cut short ends here).
    void CloseBlocks(StreamPieces& out);
    // CloseBlocks, then message_delta and message_stop.
    void End(StreamPieces& out);

    // Whether the first choice of a chunk carries tool-call deltas: text held for the text
    // block must reach it before the first tool block opens.
    static bool CarriesToolCalls(const JsonValue& chunk);

  private:
    enum class Block { kNone, kText, kTool };

    // Tells when an argument text holds one whole JSON object or array, piece by piece.
    struct JsonDepth {
        int depth = 0;
        bool started = false;
        bool in_string = false;
        bool escaped = false;
        void Feed(std::string_view piece);
        bool Complete() const { return started && depth == 0; }
    };

    struct ToolCall {
        double key = 0;  // the OpenAI call index
        std::string id;
        std::string name;
        std::string kept;  // argument text not yet sent (the call's block is not open yet)
        JsonDepth depth;
    };

    void OnToolDelta(const JsonObject& delta, double position, StreamPieces& out);
    // Opens the calls kept back, in order, while the open call's arguments are complete.
    void Advance(StreamPieces& out);
    void OpenNextCall(StreamPieces& out);
    void OpenTextBlock(StreamPieces& out);
    void StopOpenBlock(StreamPieces& out);
    void AddTextDelta(std::string_view text, StreamPieces& out);
    void AddJsonDelta(std::string_view piece, StreamPieces& out);

    Block open_ = Block::kNone;
    int open_index_ = 0;
    int next_index_ = 0;
    std::vector<ToolCall> calls_;  // in order of first appearance
    size_t opened_calls_ = 0;      // calls_[0, opened_calls_) have had their block
    std::string late_text_;
    std::string stop_reason_ = "end_turn";
    JsonValue output_tokens_ = 0;
    std::optional<JsonValue> input_tokens_;
};

}  // namespace tavro
