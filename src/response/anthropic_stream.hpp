#pragma once
// Anthropic server-sent events made from an OpenAI chunk stream, for /v1/messages clients
// in the "openai" protocol mode. The client sees message_start and a ping, then the blocks
// in the order their first pieces arrive: a thinking block for reasoning (thinking_delta
// events), a text block (text_delta events), one tool_use block per tool call (the argument
// pieces as input_json_delta events); then message_delta with the mapped stop reason and
// the upstream's token counts, and message_stop. A block opens with its first piece, so a
// stream without content has none. Block indexes count up, and a block is stopped before
// the next one starts.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "response/event_wire.hpp"
#include "response/stream_form.hpp"
#include "response/stream_pieces.hpp"

namespace tavro {

struct ChunkTextChange;

// An OpenAI finish reason as an Anthropic stop reason: stop → end_turn, length → max_tokens,
// tool_calls → tool_use, content_filter → refusal, anything else unchanged.
std::string_view StopReasonFor(std::string_view finish_reason);

// usage.prompt_tokens_details.cached_tokens of an OpenAI usage object when it is a number;
// null otherwise.
JsonValue CachedTokens(const JsonObject& usage);

// Puts cached prompt tokens into the counts of an Anthropic usage: cache_read_input_tokens,
// and input_tokens (when a number) less them, never below 0, as Anthropic counts the cache
// reads apart. Nothing changes when `cached` is no number, so answers without it keep
// their bytes.
void CountCachedTokens(const JsonValue& cached, JsonObject& counts);
// The prompt tokens less the cached ones, never below 0; not finite when the difference
// overflows, and then the prompt's count is kept.
double UncachedTokens(double prompt, double cached);

// The events of one converted stream, each added to `out` as its own piece. Only the first
// choice of each chunk is read. Text arrives already keyword replaced (the sentence buffer
// is the stream rewriter's); reasoning is never replaced. On the tape path the events of
// blocks are written by hand, on the tree path (the reference) encoded from payload
// objects; the few events of the message itself are encoded on both.
class AnthropicStreamConverter {
  public:
    explicit AnthropicStreamConverter(RewritePath path = RewritePath::kTape)
        : hand_written_(path == RewritePath::kTape) {}
    // message_start (id "msg_" + nanoseconds since the Unix epoch at `now`; the model as
    // given, also when empty, as in every message the relay writes) and ping. No block is opened
    // yet.
    void Start(std::string_view model, std::chrono::system_clock::time_point now,
               StreamPieces& out);
    // Text for the client: a text_delta of the text block, opened if need be. Text that
    // comes after a tool call has begun is kept for a text block of its own after the tool
    // calls.
    void Text(std::string_view text, StreamPieces& out);
    // Reasoning for the client: a thinking_delta of the thinking block, opened if need be.
    // Reasoning after a tool call has begun is kept back like late text, and given out
    // before it.
    void Reasoning(std::string_view text, StreamPieces& out);
    // A decoded chunk: the first choice's text, reasoning and tool-call deltas (in that
    // order), its finish reason, and the chunk's usage.
    void Chunk(const JsonValue& chunk, StreamPieces& out);
    // The same chunk on its tape. `change` (when given) is what the buffer step did to a
    // choice's text: the chunk is read as if that had been written into it.
    void Chunk(const JsonTape& chunk, StreamPieces& out, const ChunkTextChange* change = nullptr);
    // Stops the open block and gives out every call, reasoning and text still kept back;
    // the message itself stays open (a body cut short ends here).
    void CloseBlocks(StreamPieces& out);
    // CloseBlocks, then message_delta and message_stop.
    void End(StreamPieces& out);

    // Whether the first choice of a chunk opens a block other than text (tool-call deltas or
    // reasoning): text held for the text block must reach it before that block opens.
    static bool CarriesOtherBlocks(const JsonValue& chunk);
    static bool CarriesOtherBlocks(const JsonTape& chunk);

  private:
    enum class Block { kNone, kThinking, kText, kTool };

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

    // What one tool-call delta carries, however it was read.
    struct ToolDelta {
        double key = 0;
        std::optional<std::string_view> id;
        std::optional<std::string_view> name;
        std::string_view piece;  // of the arguments
    };

    void OnToolDelta(const JsonObject& delta, double position, StreamPieces& out);
    void OnToolDelta(const ToolDelta& delta, StreamPieces& out);
    // The first choice's delta of a chunk on its tape, `delta` kNone when only a change made it.
    void DeltaOnTape(const JsonTape& chunk, uint32_t delta, const ChunkTextChange* change,
                     StreamPieces& out);
    void UsageOnTape(const JsonTape& chunk, uint32_t usage);
    // Opens the calls kept back, in order, while the open call's arguments are complete.
    void Advance(StreamPieces& out);
    void OpenNextCall(StreamPieces& out);
    // `call` is the tool call of a tool block.
    void OpenBlock(Block kind, const ToolCall* call, StreamPieces& out);
    void WriteBlockStart(const ToolCall* call, StreamPieces& out);
    void WriteBlockStop(StreamPieces& out);
    void WriteBlockDelta(std::string_view key, std::string_view type, std::string_view text,
                         StreamPieces& out);
    void OpenTextBlock(StreamPieces& out);
    void OpenThinkingBlock(StreamPieces& out);
    void StopOpenBlock(StreamPieces& out);
    void AddTextDelta(std::string_view text, StreamPieces& out);
    void AddThinkingDelta(std::string_view text, StreamPieces& out);
    void AddJsonDelta(std::string_view piece, StreamPieces& out);

    bool hand_written_;
    Block open_ = Block::kNone;
    int open_index_ = 0;
    int next_index_ = 0;
    std::vector<ToolCall> calls_;  // in order of first appearance
    size_t opened_calls_ = 0;      // calls_[0, opened_calls_) have had their block
    std::string late_reasoning_;
    std::string late_text_;
    std::string stop_reason_ = "end_turn";
    JsonValue output_tokens_ = 0;
    std::optional<JsonValue> input_tokens_;
    JsonValue cached_tokens_;
};

// /v1/messages answered from an OpenAI-style upstream: the chunks are rewritten like OpenAI
// ones (their text held in the sentence buffer) and then converted; the converter writes
// every event line itself. Held text goes out before a thinking or tool block opens, so the
// blocks keep the upstream's order. The client's model: the message of message_start.
class AnthropicConvertedStreamForm : public StreamForm {
  public:
    AnthropicConvertedStreamForm(SentenceBuffer& buffer, std::string requestedModel,
                                 RewritePath path = RewritePath::kTape)
        : StreamForm(buffer, std::move(requestedModel)), path_(path), converter_(path) {}
    void Start(StreamPieces& out) override;
    bool HoldsEventLines() const override { return false; }
    ChunkResult Rewrite(JsonValue& document, StreamPieces& out) override;
    bool RewritesOnTape() const override { return path_ == RewritePath::kTape; }
    ChunkResult RewriteTape(const JsonTape& tape, TapeEdits& edits, StreamPieces& out) override;
    void Flush(StreamPieces& out) override;
    void Done(StreamPieces& out) override;
    // A body cut short still gets every block it began; without message_stop the client
    // knows the message is incomplete.
    void End(StreamPieces& out) override;

  private:
    const RewritePath path_;
    AnthropicStreamConverter converter_;
};

}  // namespace tavro
